/*
 * Checks the watch that tells when messages handed to a transport have stopped moving. Times are
 * passed in as millisecond ticks, so no test has to sleep. Offering adds a waiting message,
 * NotTaken takes the offer back, Completed ends one and counts as progress; Stalled and
 * MsUntilStalled measure from the last progress to the caller's clock.
 */
#include "bridge/link/send_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SendWatch, StalledOnlyWhenMessagesWaitWithoutProgressForThePeriod) {
  enum Step { kOffer, kRefused, kDone, kConnect };
  struct Event {
    Step step;
    uint32_t at;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    uint32_t now;
    bool stalled;
  };
  // The period is 1000 and reaching it exactly counts as stalled. In the wrap case the unsigned
  // difference 0x2E8 - 0xFFFFFF00 is 0x3E8, again 1000.
  const std::vector<Case> cases = {
      {"nothing sent", {}, 100000, false},
      {"everything completed long ago", {{kOffer, 0}, {kDone, 5}}, 100000, false},
      {"one waiting for less than the period", {{kOffer, 0}}, 999, false},
      {"one waiting for the period", {{kOffer, 0}}, 1000, true},
      {"the clock starts with the first waiting message",
       {{kOffer, 0}, {kDone, 10}, {kOffer, 5000}}, 5999, false},
      {"a completion is progress though others wait",
       {{kOffer, 0}, {kOffer, 1}, {kDone, 800}}, 1700, false},
      {"no completion since, with others waiting", {{kOffer, 0}, {kOffer, 1}, {kDone, 800}}, 1800, true},
      {"a busy transport's offers do not count", {{kOffer, 0}, {kRefused, 0}}, 100000, false},
      {"a new connection starts a full period", {{kOffer, 0}, {kConnect, 900}}, 1800, false},
      {"the tick count wraps", {{kOffer, 0xFFFFFF00u}}, 0x000002E8u, true},
      // The caller read the clock just before a completion on another thread stored a later one.
      {"progress newer than the caller's clock", {{kOffer, 0}, {kOffer, 1}, {kDone, 501}}, 500, false},
  };
  for (const Case& c : cases) {
    CSendWatch watch(1000);
    for (const Event& e : c.events) {
      switch (e.step) {
        case kOffer: watch.Offering(e.at); break;
        case kRefused: watch.NotTaken(); break;
        case kDone: watch.Completed(e.at); break;
        case kConnect: watch.NewConnection(e.at); break;
      }
    }
    EXPECT_EQ(watch.Stalled(c.now), c.stalled) << c.name;
  }
  // Long periods are checked once a second; a short one gets a finer step, 50 for 200.
  EXPECT_EQ(CSendWatch(60000).CheckPeriodMs(), 1000u);
  EXPECT_EQ(CSendWatch(200).CheckPeriodMs(), 50u);
}

TEST(SendWatch, TellsAWaiterWhenAStallCouldFirstBeDeclared) {
  CSendWatch watch(1000);
  EXPECT_EQ(watch.MsUntilStalled(0), UINT32_MAX) << "nothing waits";
  watch.Offering(100);
  // The message offered at 100 could be declared stalled at 1100, which is 600 after 500.
  EXPECT_EQ(watch.MsUntilStalled(500), 600u);
  EXPECT_EQ(watch.MsUntilStalled(1100), 0u);
  EXPECT_EQ(watch.MsUntilStalled(5000), 0u) << "long overdue";
  watch.Offering(200);
  // Two messages wait here, so this completion leaves one and restarts the period at 700. Asked at
  // 650, the watch answers with a full period, not 1050 or a wrapped difference.
  watch.Completed(700);
  EXPECT_EQ(watch.MsUntilStalled(650), 1000u) << "progress newer than the caller's clock";
  watch.Completed(800);
  EXPECT_EQ(watch.MsUntilStalled(900), UINT32_MAX) << "all sent";
}

}  // namespace
