/*
 * Runs KeepaliveWait over a table of waits. For a finite, non-zero step the result is the first
 * whole number of steps that carries the elapsed time past the interval, capped just below the
 * infinite wait.
 */
#include "bridge/link/keepalive_wait.h"

#include <gtest/gtest.h>

namespace {

TEST(KeepaliveWait, SleepsToTheFirstStepAtWhichAKeepaliveFallsDue) {
  struct Case {
    const char* name;
    uint32_t step, since, interval, wait;
  };
  // With 3200 of 4900 gone, 1700 remain, so two steps of 1000 are needed.
  const Case cases[] = {
      {"just sent, version 3 interval", 1000, 0, 4900, 5000},
      {"just sent, older interval", 1000, 0, 1900, 2000},
      {"part of the interval gone", 1000, 3200, 4900, 2000},
      {"exactly at the interval: due only after it", 1000, 4900, 4900, 1000},
      {"overdue: the plain step", 1000, 6000, 4900, 1000},
      {"not logged in: no periodic wait", platform::kInfinite, 0, 4900, platform::kInfinite},
      {"no wait at all", 0, 0, 4900, 0},
      {"a huge interval stays finite", 1000, 0, 0xFFFFFF00u, platform::kInfinite - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(KeepaliveWait(c.step, c.since, c.interval), c.wait) << c.name;
}

}  // namespace
