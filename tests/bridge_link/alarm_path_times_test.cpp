#include "bridge/link/alarm_path_times.h"

#include <gtest/gtest.h>

namespace {

TEST(AlarmPathTimes, SummarisesWhatWasAddedSinceTheLastSummary) {
  AlarmPathTimes times;
  EXPECT_EQ(times.TakeSummary(), "");
  for (int ms = 100; ms >= 1; --ms) times.Add(int64_t{ms} * 1000000);
  times.Add(-5);  // a clock that went backwards is no time at all
  EXPECT_EQ(times.TakeSummary(), "100 status blocks, median 51.000 ms, p99 99.000 ms, max 100.000 ms");
  EXPECT_EQ(times.TakeSummary(), "");
}

TEST(AlarmPathTimes, KeepsTheLatestTimesButCountsAndMaxesThemAll) {
  AlarmPathTimes times;
  times.Add(9'000'000'000);  // one slow block long ago
  for (size_t i = 0; i < AlarmPathTimes::kKept; ++i) times.Add(250'000);
  EXPECT_EQ(times.TakeSummary(), "4097 status blocks, median 0.250 ms, p99 0.250 ms, max 9000.000 ms");
}

}  // namespace
