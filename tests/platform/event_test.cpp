/*
 * Tests events and waits on several of them with real threads. Waiters starts threads that wait
 * once each, store the result and then raise a counter. Tests first make sure that these threads
 * are asleep, then set or pulse an event, wait for the counter and read the results. That order
 * matters most for Pulse, which reaches only threads already waiting. The other tests stay on one
 * thread and use zero or short time-outs.
 */
#include "platform/event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/deadline.h"
#include "tests/platform/sync_test_support.h"

namespace {

using platform::Event;
using platform::kInfinite;
using platform::kWaitFailed;
using platform::kWaitTimeout;
using platform::WaitForAny;
using Mode = Event::ResetMode;

// Threads that each wait once on a set of events and record what the wait returned.
class Waiters {
 public:
  // Marks a thread whose wait has not returned; it must differ from every result of WaitForAny, or
  // a finished thread would count as still waiting.
  static constexpr int kWaiting = -100;

  // A counter passed in is shared between groups and must outlive them; without one the group
  // counts on its own. Both vectors get their full size here because the threads write into their
  // elements, and atomics cannot be moved by a later resize.
  Waiters(std::vector<Event*> events, int count, uint32_t timeoutMs = kInfinite,
          synctest::Counter* done = nullptr)
      : m_events(std::move(events)), m_done(done ? done : &m_ownDone),
        m_results(static_cast<size_t>(count)), m_tids(static_cast<size_t>(count)) {
    // Done before the first thread starts, so that no result can be overwritten.
    for (auto& r : m_results) r = kWaiting;
    for (size_t i = 0; i < m_results.size(); ++i) {
      m_threads.emplace_back([this, i, timeoutMs] {
        // The order matters: the thread id comes before the wait so that the sleeper can be looked
        // up, and the result comes before the count so that whoever sees the count can read the
        // result.
        m_tids[i] = ::gettid();
        m_results[i] = WaitForAny(m_events, timeoutMs);
        m_done->Increment();
      });
    }
  }
  ~Waiters() { Join(); }

  // Every thread that has not returned yet sleeps in the kernel.
  bool AllUnreleasedAsleep() {
    return synctest::WaitUntil([this] {
      for (size_t i = 0; i < m_threads.size(); ++i) {
        if (m_results[i] != kWaiting) continue;
        // An id of 0 belongs to a thread that has not begun to run. A thread on its way out of the
        // wait is not asleep either, so the polling goes on until it has stored its result.
        if (m_tids[i] == 0 || !synctest::IsBlockedInFutex(m_tids[i])) return false;
      }
      return true;
    });
  }

  synctest::Counter& Done() { return *m_done; }
  int Result(size_t i) const { return m_results[i]; }
  int CountResult(int value) const {
    int n = 0;
    for (auto& r : m_results) n += r == value ? 1 : 0;
    return n;
  }
  // Returns only when every wait has ended, so with an infinite time-out the events must release
  // all threads first. May be called again, as the destructor does, since joined threads are
  // skipped.
  void Join() {
    for (auto& t : m_threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<Event*> m_events;
  synctest::Counter m_ownDone;
  synctest::Counter* m_done;
  std::vector<std::atomic<int>> m_results;
  std::vector<std::atomic<pid_t>> m_tids;
  // Declared last, so everything the threads use exists before the first one starts.
  std::vector<std::thread> m_threads;
};

TEST(WaitForAny, LowestSignalledIndexWins) {
  struct Case {
    Mode mode;
    std::vector<int> set;
    std::vector<int> expectedSequence;  // successive zero-time waits
  };
  // With events 5 and 2 set, the first wait gives 2. A manual event stays set and gives 2 again;
  // an auto event is used up, so 5 follows and then the time-out.
  const Case cases[] = {
      {Mode::kManual, {5, 2}, {2, 2, 2}},
      {Mode::kAuto, {5, 2}, {2, 5, kWaitTimeout}},
      {Mode::kAuto, {0, 7}, {0, 7, kWaitTimeout}},
      {Mode::kManual, {}, {kWaitTimeout}},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Event>> owned;
    std::vector<Event*> events;
    for (int i = 0; i < 8; ++i) {
      owned.push_back(std::make_unique<Event>(c.mode));
      events.push_back(owned.back().get());
    }
    for (int i : c.set) events[i]->Set();
    for (int expected : c.expectedSequence) {
      EXPECT_EQ(WaitForAny(events, 0), expected) << "mode " << static_cast<int>(c.mode);
    }
  }
}

TEST(WaitForAny, FailsOnNullEntryEmptySpanOrMoreThan64) {
  // Set from the start, so a wait that took the first signalled event before checking the null
  // entry would return 0 instead of failing.
  Event a(Mode::kManual, true);
  std::vector<Event*> withNull{&a, nullptr};
  EXPECT_EQ(WaitForAny(withNull, 0), kWaitFailed);
  EXPECT_EQ(WaitForAny(withNull, 1000), kWaitFailed);
  EXPECT_EQ(WaitForAny({}, 0), kWaitFailed);

  std::vector<std::unique_ptr<Event>> owned;
  std::vector<Event*> events;
  for (int i = 0; i < 65; ++i) {
    owned.push_back(std::make_unique<Event>(Mode::kAuto));
    events.push_back(owned.back().get());
  }
  // The last event that fits into a wait on 64. With all 65 passed the wait must fail and leave it
  // set; with the first 64 the result is its index, 63, and the event is used up.
  events[63]->Set();
  EXPECT_EQ(WaitForAny(events, 0), kWaitFailed);
  EXPECT_TRUE(events[63]->IsSet()) << "a failed wait consumes nothing";
  EXPECT_EQ(WaitForAny(std::span(events).first(64), 0), 63);
  EXPECT_FALSE(events[63]->IsSet());
}

TEST(WaitForAny, TimesOutAfterTheGivenTime) {
  Event a(Mode::kManual), b(Mode::kAuto);
  std::vector<Event*> events{&a, &b};
  for (uint32_t ms : {0u, 30u, 120u}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForAny(events, ms), kWaitTimeout);
    EXPECT_EQ(b.Wait(ms), false);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Two waits ran one after the other, the second on a single event, so twice the time must have
    // passed. There is no upper limit, as a busy machine may wake the thread late.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2 * ms));
  }
}

// Periodic waits end on the grid point nearest their time-out, so many threads wake together.
TEST(WaitForAny, CoalescedTimeOutsEndOnTheNearestGridPoint) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  const milliseconds grid(50);
  for (milliseconds timeout : {milliseconds(100), milliseconds(137), milliseconds(1000)}) {
    // The call reads the clock itself at some moment between before and after, so the bounds below
    // use the earlier reading for the lower limit and the later one for the upper.
    auto before = Clock::now();
    auto deadline = platform::CoalescedDeadline(timeout, grid);
    auto after = Clock::now();
    // Grid points are multiples of 50 ms on the clock itself, not counted from the call, so
    // different threads share them. At 1000 ms a time-out of 137 ms aims at 1137 and ends at 1150.
    EXPECT_EQ(deadline.time_since_epoch() % grid, Clock::duration::zero()) << timeout.count();
    EXPECT_GE(deadline, before + timeout - grid / 2) << timeout.count();
    EXPECT_LE(deadline, after + timeout + grid / 2) << timeout.count();
  }
  // Shorter than two grids: exact.
  auto before = Clock::now();
  // 60 ms is less than twice the grid of 50, so nothing is rounded; the 100 ms above is just long
  // enough to be.
  auto exact = platform::CoalescedDeadline(milliseconds(60), grid);
  EXPECT_GE(exact, before + milliseconds(60));
  EXPECT_LE(exact, Clock::now() + milliseconds(60));

  Event a(Mode::kManual);
  std::vector<Event*> events{&a};
  // Rounding may end the wait up to 25 ms early, so 95 ms is the least that must pass.
  auto earliest = Clock::now() + milliseconds(120) - grid / 2;
  EXPECT_EQ(WaitForAny(events, 120, 50), kWaitTimeout);
  EXPECT_GE(Clock::now(), earliest);
}

TEST(WaitForAny, SetWakesASleepingWaiterOnAnyOfItsEvents) {
  Event a(Mode::kAuto), b(Mode::kManual), c(Mode::kAuto);
  Waiters waiters({&a, &b, &c}, 1);
  // Makes sure that Set has to wake a sleeper; otherwise the thread might find the event already
  // set and not sleep at all.
  ASSERT_TRUE(waiters.AllUnreleasedAsleep());
  c.Set();
  ASSERT_TRUE(waiters.Done().WaitFor(1));
  waiters.Join();
  EXPECT_EQ(waiters.Result(0), 2);
  EXPECT_FALSE(c.IsSet()) << "the waiter consumed the auto-reset event";
}

TEST(AutoResetEvent, EachSetReleasesExactlyOneOfManyWaiters) {
  constexpr int kThreads = 6;
  Event event(Mode::kAuto);
  Event never(Mode::kManual);
  // Shared by both groups, so it counts releases no matter which group the thread came from.
  // Declared before them because their threads still use it until they are joined.
  synctest::Counter released;
  // Half wait on the event alone, half on it together with another event.
  Waiters alone({&event}, kThreads / 2, kInfinite, &released);
  Waiters paired({&never, &event}, kThreads / 2, kInfinite, &released);
  for (int n = 1; n <= kThreads; ++n) {
    ASSERT_TRUE(alone.AllUnreleasedAsleep());
    ASSERT_TRUE(paired.AllUnreleasedAsleep());
    event.Set();
    // Once the losers sleep again no further thread can come out of this Set.
    ASSERT_TRUE(released.WaitFor(n));
    ASSERT_TRUE(alone.AllUnreleasedAsleep());
    ASSERT_TRUE(paired.AllUnreleasedAsleep());
    EXPECT_EQ(released.Value(), n);
    EXPECT_FALSE(event.IsSet());
  }
  alone.Join();
  paired.Join();
  // The event is the only entry in one group and the second in the other, so its index is 0 here
  // and 1 below.
  EXPECT_EQ(alone.CountResult(0), kThreads / 2);
  EXPECT_EQ(paired.CountResult(1), kThreads / 2);
}

TEST(ManualResetEvent, SetReleasesAllWaitersAndStaysSetUntilReset) {
  constexpr int kThreads = 5;
  Event event(Mode::kManual);
  Waiters waiters({&event}, kThreads);
  ASSERT_TRUE(waiters.AllUnreleasedAsleep());
  event.Set();
  ASSERT_TRUE(waiters.Done().WaitFor(kThreads));
  waiters.Join();
  EXPECT_EQ(waiters.CountResult(0), kThreads);
  EXPECT_TRUE(event.IsSet());
  // Waiting twice shows that a successful wait leaves a manual event set.
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(0));
}

TEST(Event, InitialStateAndModeAreKept) {
  Event manualSet(Mode::kManual, true), autoSet(Mode::kAuto, true), manualClear(Mode::kManual);
  EXPECT_EQ(manualSet.Mode(), Mode::kManual);
  EXPECT_EQ(autoSet.Mode(), Mode::kAuto);
  EXPECT_TRUE(manualSet.IsSet());
  EXPECT_TRUE(autoSet.IsSet()) << "IsSet does not consume";
  EXPECT_TRUE(autoSet.Wait(0));
  EXPECT_FALSE(autoSet.IsSet());
  EXPECT_FALSE(manualClear.IsSet());
  autoSet.Set();
  autoSet.Set();  // setting twice still releases one
  EXPECT_TRUE(autoSet.Wait(0));
  EXPECT_FALSE(autoSet.Wait(0));
}

TEST(Pulse, ManualReleasesEveryWaiterAndLeavesTheEventClear) {
  constexpr int kThreads = 4;
  Event event(Mode::kManual);
  Waiters waiters({&event}, kThreads);
  // Needed before Pulse: a thread that has not begun to wait would miss it and then sleep without
  // end.
  ASSERT_TRUE(waiters.AllUnreleasedAsleep());
  event.Pulse();
  ASSERT_TRUE(waiters.Done().WaitFor(kThreads));
  waiters.Join();
  EXPECT_EQ(waiters.CountResult(0), kThreads);
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(0));
}

TEST(Pulse, AutoReleasesOneWaiterPerPulse) {
  constexpr int kThreads = 3;
  Event event(Mode::kAuto);
  Event other(Mode::kAuto);
  Waiters waiters({&other, &event}, kThreads);
  for (int released = 1; released <= kThreads; ++released) {
    // The losers of one round must be asleep again before the next pulse, or that pulse could find
    // nobody and be lost.
    ASSERT_TRUE(waiters.AllUnreleasedAsleep());
    event.Pulse();
    ASSERT_TRUE(waiters.Done().WaitFor(released));
    ASSERT_TRUE(waiters.AllUnreleasedAsleep());
    EXPECT_EQ(waiters.Done().Value(), released);
    EXPECT_FALSE(event.IsSet());
  }
  waiters.Join();
  EXPECT_EQ(waiters.CountResult(1), kThreads);
}

TEST(Pulse, WithoutWaitersOnlyClearsTheEvent) {
  for (Mode mode : {Mode::kManual, Mode::kAuto}) {
    // Starts set, so the first pulse has something to clear; the second one meets an event that is
    // already clear.
    Event event(mode, true);
    event.Pulse();
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(0));
    event.Pulse();
    EXPECT_FALSE(event.Wait(0)) << "a pulse nobody waited for is lost";
    event.Set();
    EXPECT_TRUE(event.Wait(0));
  }
}

TEST(Event, SetFromAnotherThreadEndsATimedWait) {
  Event event(Mode::kAuto);
  // Declared outside the inner scope because the setter may still be inside Set when the waiter
  // has finished and its group is gone.
  std::thread setter;
  {
    Waiters waiter({&event}, 1, 10000);
    ASSERT_TRUE(waiter.AllUnreleasedAsleep());
    setter = std::thread([&] { event.Set(); });
    ASSERT_TRUE(waiter.Done().WaitFor(1));
    waiter.Join();
    // Index 0 shows that the event ended the wait and not the 10 seconds.
    EXPECT_EQ(waiter.Result(0), 0);
  }
  setter.join();
}

}  // namespace
