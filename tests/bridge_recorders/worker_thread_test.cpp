#include "bridge/recorders/worker_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/deadline.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Records every callback; the first item can be held until released.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<intptr_t> calls;  // item value, or 0 for an idle notice
  std::vector<Clock::time_point> idleTimes;
  bool holdFirst = false;
  bool released = false;

  static void Callback(int reason, void* context, void* item) {
    auto* self = static_cast<Recorder*>(context);
    std::unique_lock l(self->lock);
    if (reason == CWorkerThread::kReasonIdle) {
      self->calls.push_back(0);
      self->idleTimes.push_back(Clock::now());
    } else {
      self->calls.push_back(reinterpret_cast<intptr_t>(item));
      if (self->holdFirst && self->calls.size() == 1) {
        self->changed.notify_all();
        self->changed.wait(l, [self] { return self->released; });
      }
    }
    self->changed.notify_all();
  }

  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(lock);
    return changed.wait_for(l, limit, [&] { return pred(); });
  }
};

void* Item(intptr_t value) { return reinterpret_cast<void*>(value); }

TEST(WorkerThread, DeliversABurstInOrderWithoutIdleNoticesBetween) {
  Recorder rec;
  rec.holdFirst = true;
  CWorkerThread worker;
  ASSERT_TRUE(worker.Create("test", &rec, &Recorder::Callback));
  EXPECT_EQ(worker.IdleTimeoutMs(), 1000);
  ASSERT_TRUE(worker.Post(Item(1)));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.calls.size() == 1; }));
  // While the worker is busy with item 1 a burst arrives; it is drained in one go.
  for (intptr_t i = 2; i <= 4; ++i) ASSERT_TRUE(worker.Post(Item(i)));
  {
    std::lock_guard l(rec.lock);
    rec.released = true;
  }
  rec.changed.notify_all();
  ASSERT_TRUE(rec.WaitFor([&] { return rec.calls.size() >= 4; }));
  std::lock_guard l(rec.lock);
  EXPECT_EQ(std::vector<intptr_t>(rec.calls.begin(), rec.calls.begin() + 4),
            (std::vector<intptr_t>{1, 2, 3, 4}));
}

TEST(WorkerThread, GivesAnIdleNoticeAboutEverySecond) {
  Recorder rec;
  CWorkerThread worker;
  auto started = Clock::now();
  ASSERT_TRUE(worker.Create("idle", &rec, &Recorder::Callback));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.idleTimes.size() >= 3; }, 10s));
  worker.Stop();
  std::lock_guard l(rec.lock);
  auto previous = started;
  for (auto t : rec.idleTimes) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(t - previous).count();
    // Never early by more than the half grid the deadlines move by to end together.
    EXPECT_GE(gap, 1000 - static_cast<int64_t>(platform::kTickGridMs / 2));
    EXPECT_LE(gap, 3000);  // generous: the machine may be loaded
    previous = t;
  }
}

TEST(WorkerThread, StopJoinsAndHandsBackWhatWasQueued) {
  Recorder rec;
  rec.holdFirst = true;
  CWorkerThread worker;
  ASSERT_TRUE(worker.Create("stop", &rec, &Recorder::Callback));
  ASSERT_TRUE(worker.Post(Item(1)));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.calls.size() == 1; }));
  ASSERT_TRUE(worker.Post(Item(2)));
  ASSERT_TRUE(worker.Post(Item(3)));

  std::vector<void*> left;
  std::thread stopper([&] { left = worker.Stop(); });
  // Stop clears the flags first, so the held item is the last one delivered.
  {
    std::lock_guard l(rec.lock);
    rec.released = true;
  }
  rec.changed.notify_all();
  stopper.join();

  std::lock_guard l(rec.lock);
  size_t delivered = rec.calls.size();
  EXPECT_EQ(left.size() + delivered, 3u);
  for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i], Item(static_cast<intptr_t>(delivered + 1 + i)));
  EXPECT_FALSE(worker.Post(Item(9)));
  EXPECT_TRUE(worker.Stop().empty());
}

// Without the periodic notice the worker sleeps until the time its owner names (named anew
// from any thread, the wait follows), gives one notice then and none of its own.
TEST(WorkerThread, IdleNoticesComeOnlyAtTheTimesTheOwnerNames) {
  Recorder rec;
  CWorkerThread worker;
  ASSERT_TRUE(worker.Create("test", &rec, &Recorder::Callback, CWorkerThread::kNoPeriodicIdle));
  EXPECT_EQ(worker.IdleTimeoutMs(), CWorkerThread::kNoPeriodicIdle);
  worker.SetNextIdle(Clock::now() + 1h);
  // Later than the periodic notice would come.
  const Clock::time_point at = Clock::now() + 1200ms;
  worker.SetNextIdle(at);
  ASSERT_TRUE(rec.WaitFor([&] { return rec.idleTimes.size() == 1; }));
  {
    std::lock_guard l(rec.lock);
    EXPECT_GE(rec.idleTimes[0], at);
  }
  // The notice used the time up: the next call is the item.
  ASSERT_TRUE(worker.Post(Item(5)));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.calls.size() == 2; }));
  // A time already past gives a notice at once.
  worker.SetNextIdle(Clock::now() - 1s);
  ASSERT_TRUE(rec.WaitFor([&] { return rec.idleTimes.size() == 2; }));
  worker.Stop();
  std::lock_guard l(rec.lock);
  EXPECT_EQ(rec.calls, (std::vector<intptr_t>{0, 5, 0}));
}

TEST(WorkerThread, StopWithoutCreateReturnsAndCreateWorksAgainAfterStop) {
  CWorkerThread never;
  EXPECT_TRUE(never.Stop().empty());
  EXPECT_FALSE(never.Post(Item(1)));

  Recorder rec;
  CWorkerThread worker;
  ASSERT_TRUE(worker.Create("first", &rec, &Recorder::Callback));
  worker.Stop();
  EXPECT_EQ(worker.IdleTimeoutMs(), 0);
  ASSERT_TRUE(worker.Create("second", &rec, &Recorder::Callback));
  EXPECT_EQ(worker.Name(), "second");
  ASSERT_TRUE(worker.Post(Item(7)));
  ASSERT_TRUE(rec.WaitFor([&] {
    return std::find(rec.calls.begin(), rec.calls.end(), 7) != rec.calls.end();
  }));
}

}  // namespace
