// A thread's progress as the watchdog reads it: waits for events count as parked however long
// they last; time outside them counts as busy; an ended thread is parked for good.

#include <gtest/gtest.h>

#include <thread>

#include "platform/event.h"
#include "platform/thread_progress.h"
#include "tests/support/program_process.h"

namespace {

using namespace std::chrono_literals;
using platform::ThreadProgress;

TEST(ThreadProgress, WaitsAreParkedAndTheRestIsBusy) {
  ThreadProgress progress;
  EXPECT_EQ(progress.BusyFor(), ThreadProgress::Clock::duration::zero());  // no thread yet

  platform::Event inWait(platform::Event::ResetMode::kManual);
  platform::Event release(platform::Event::ResetMode::kManual);
  platform::Event working(platform::Event::ResetMode::kManual);
  platform::Event finish(platform::Event::ResetMode::kManual);
  std::mutex busyLock;  // held by the test: the thread hangs on it outside any wait
  std::thread thread([&] {
    const platform::AttachedProgress attached(progress);
    EXPECT_EQ(ThreadProgress::Current(), &progress);
    inWait.Set();
    ASSERT_TRUE(release.Wait(platform::kInfinite));
    working.Set();
    { std::lock_guard hang(busyLock); }
    ASSERT_TRUE(finish.Wait(platform::kInfinite));
  });

  ASSERT_TRUE(inWait.Wait(10000));
  // Parked in its wait from some moment after inWait: however far in the future we look, it
  // is not busy. (The wait marks it parked before it sleeps.)
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return progress.BusyFor(ThreadProgress::Clock::now() + 1h) == ThreadProgress::Clock::duration::zero(); },
      10s));
  std::unique_lock hang(busyLock);
  release.Set();
  ASSERT_TRUE(working.Wait(10000));
  // Now it hangs on the lock: busy, and the longer we look ahead the longer.
  const auto now = ThreadProgress::Clock::now();
  EXPECT_GE(progress.BusyFor(now + 1h), 1h);
  hang.unlock();
  finish.Set();
  thread.join();
}

TEST(ThreadProgress, AnEndedThreadIsParkedAndUnattached) {
  ThreadProgress progress;
  std::thread([&] {
    {
      const platform::AttachedProgress attached(progress);
      EXPECT_GT(progress.BusyFor(ThreadProgress::Clock::now() + 1h), 59min);
    }
    EXPECT_EQ(ThreadProgress::Current(), nullptr);
  }).join();
  EXPECT_EQ(progress.BusyFor(ThreadProgress::Clock::now() + 1h), ThreadProgress::Clock::duration::zero());
}

}  // namespace
