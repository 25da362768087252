#include "platform/wait_table.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(WaitTable, GrowsToTheSleepersExpectedAndNeverShrinks) {
  // The kernel gives a process its own table once it runs a second thread.
  std::thread([] {}).join();
  if (platform::WaitSlots() < 0) GTEST_SKIP() << "this kernel keeps one table for the whole system";
  ASSERT_TRUE(platform::ReserveWaitSlots(10000));
  EXPECT_EQ(platform::WaitSlots(), 16384);
  EXPECT_TRUE(platform::ReserveWaitSlots(100));
  EXPECT_EQ(platform::WaitSlots(), 16384) << "a smaller need keeps the larger table";
  EXPECT_TRUE(platform::ReserveWaitSlots(1u << 30));
  EXPECT_EQ(platform::WaitSlots(), 65536) << "capped";
}

}  // namespace
