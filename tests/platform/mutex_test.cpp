/*
 * Checks the recursion, ownership, timeout and abandonment rules of the in-process mutex. The test
 * thread plays one side and WaitOnOtherThread supplies a rival, because a second wait by the owner
 * succeeds at once. The rival is joined before its result is read.
 */
#include "platform/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using platform::kInfinite;
using platform::Mutex;
using Result = Mutex::WaitResult;

// With release false the thread ends while still holding the mutex, which is how the abandonment
// test gets its dead owner.
Result WaitOnOtherThread(Mutex& mutex, uint32_t timeoutMs, bool release = true) {
  Result result = Result::kFailed;
  std::thread([&] {
    result = mutex.Wait(timeoutMs);
    if (release && (result == Result::kObtained || result == Result::kAbandoned)) {
      EXPECT_TRUE(mutex.Release());
    }
  }).join();
  return result;
}

TEST(Mutex, OwnerTakesItAgainAndEveryWaitNeedsARelease) {
  Mutex mutex;
  EXPECT_FALSE(mutex.Release()) << "never taken";
  ASSERT_EQ(mutex.Wait(0), Result::kObtained);
  ASSERT_EQ(mutex.Wait(kInfinite), Result::kObtained);
  ASSERT_EQ(mutex.Wait(50), Result::kObtained);
  EXPECT_EQ(WaitOnOtherThread(mutex, 0), Result::kTimeout);
  // Three waits made three holds, so two releases leave one and the rival still times out; a
  // fourth release finds nothing to give back.
  EXPECT_TRUE(mutex.Release());
  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(WaitOnOtherThread(mutex, 0), Result::kTimeout) << "still held once";
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.Release());
  EXPECT_EQ(WaitOnOtherThread(mutex, 0), Result::kObtained);
}

TEST(Mutex, OnlyTheOwnerMayRelease) {
  Mutex mutex;
  ASSERT_EQ(mutex.Wait(0), Result::kObtained);
  bool released = true;
  std::thread([&] { released = mutex.Release(); }).join();
  EXPECT_FALSE(released);
  EXPECT_TRUE(mutex.Release());
}

TEST(Mutex, TimedWaitGivesUpAfterItsTime) {
  Mutex mutex;
  ASSERT_EQ(mutex.Wait(0), Result::kObtained);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitOnOtherThread(mutex, 80), Result::kTimeout);
  // Only the lower bound is checked, since a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  EXPECT_TRUE(mutex.Release());
}

TEST(Mutex, AThreadEndingWhileHoldingAbandonsIt) {
  Mutex mutex;
  EXPECT_EQ(WaitOnOtherThread(mutex, 0, /*release=*/false), Result::kObtained);
  EXPECT_EQ(mutex.Wait(1000), Result::kAbandoned);
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.Release()) << "abandonment gives one hold";
  EXPECT_EQ(WaitOnOtherThread(mutex, 0), Result::kObtained) << "usable again";
}

}  // namespace
