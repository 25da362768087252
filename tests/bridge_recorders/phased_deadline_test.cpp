// Deadlines spread over their period by the link's phase.
#include "bridge/recorders/phased_deadline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

platform::GUID NumberedGuid(uint32_t n) {
  platform::GUID guid;
  guid.Data1 = 0x5ca1e000;
  guid.Data4[6] = static_cast<uint8_t>(n >> 8);
  guid.Data4[7] = static_cast<uint8_t>(n);
  return guid;
}

// Never now or earlier, never more than a period later, and a deadline reached leads to the one
// exactly a period on: the phase holds from period to period.
TEST(PhasedDeadline, WithinAPeriodAndOnPhase) {
  struct Case {
    int64_t nowNs;
    int64_t periodMs;
    uint64_t seed;
  } cases[] = {
      {0, 15000, 0},
      {1, 15000, 14999},
      {123'456'789'012, 15000, 7},
      {123'456'789'012, 60000, 0xffffffffffffffffULL},
      {998'999'999, 1000, 999},          // a nanosecond before the phase point
      {999'000'001, 1000, 999},          // a nanosecond after it
      {5'000'000'000'000, 400, 3},       // on a grid point of another phase
      {5'000'003'000'000, 400, 3},       // exactly on its own phase point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nowNs << " ns, period " << c.periodMs << " ms, seed " << c.seed);
    const TimePoint now{std::chrono::nanoseconds(c.nowNs)};
    const milliseconds period(c.periodMs);
    const TimePoint due = recorders::NextInPhase(now, period, c.seed);
    EXPECT_GT(due, now);
    EXPECT_LE(due - now, period);
    const int64_t dueMs = std::chrono::duration_cast<milliseconds>(due.time_since_epoch()).count();
    EXPECT_EQ(dueMs % c.periodMs, static_cast<int64_t>(c.seed % static_cast<uint64_t>(c.periodMs)));
    EXPECT_EQ(recorders::NextInPhase(due, period, c.seed), due + period);
    EXPECT_EQ(recorders::NextInPhase(due + milliseconds(1), period, c.seed), due + period);
  }
  const TimePoint now{std::chrono::seconds(100)};
  EXPECT_EQ(recorders::NextInPhase(now, milliseconds(0), 5), now);
}

// A thousand links numbered one after another, as configurations make them: their renewals are
// spread over the seconds of the period, and each link's storage reads fall on its renewals, so
// that one wake-up serves both.
TEST(PhasedDeadline, AThousandLinksSpreadOverThePeriod) {
  constexpr int kLinks = 1000;
  const milliseconds renewal(15000), storage(60000);
  const TimePoint now{std::chrono::seconds(3600)};
  std::array<int, 15> perSecond{};
  for (uint32_t link = 0; link < kLinks; ++link) {
    const uint64_t seed = recorders::PhaseSeedOf(NumberedGuid(link));
    const TimePoint renewAt = recorders::NextInPhase(now, renewal, seed);
    ++perSecond[static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(renewAt - now).count() % 15)];
    const TimePoint readAt = recorders::NextInPhase(now, storage, seed);
    EXPECT_EQ((readAt - renewAt) % renewal, milliseconds(0)) << link;
  }
  // 67 a second on average.
  EXPECT_LE(*std::max_element(perSecond.begin(), perSecond.end()), 100);
  EXPECT_GE(*std::min_element(perSecond.begin(), perSecond.end()), 35);
}

}  // namespace
