// The delivery audit's verdict on small, hand-made timelines: what counts as lost, what is
// counted apart, what is stuck, what is an inversion, and how long a recovery took.

#include <gtest/gtest.h>

#include <algorithm>

#include "bench/alarm_audit/audit_compare.h"

namespace audit {
namespace {

constexpr int64_t kS = 1000;  // one second in ms

TruthEdge On(int64_t ms, int channel, Kind kind = Kind::kMotion) { return {ms, channel, kind, true}; }
TruthEdge Off(int64_t ms, int channel, Kind kind = Kind::kMotion) { return {ms, channel, kind, false}; }
// Builds a whole picture, not a change: channels left out are shown as clear, and the video loss
// mask is zero too. Channel 1 is bit 0 and channel 64 is bit 63, so channels must lie in 1 to 64;
// the 64-bit one is needed for shifts past an int's width.
StationStatus Motion(int64_t ms, std::initializer_list<int> channels) {
  StationStatus status{ms, 0, 0};
  for (int c : channels) status.alarm |= uint64_t{1} << (c - 1);
  return status;
}
StationStatus VideoLoss(int64_t ms, std::initializer_list<int> channels) {
  StationStatus status{ms, 0, 0};
  for (int c : channels) status.videoLoss |= uint64_t{1} << (c - 1);
  return status;
}

// One link registered over the whole run [0, 1000 s), ready from the start; each test adds the
// status blocks the station received.
LinkInput QuietLink() {
  LinkInput link;
  link.name = "link";
  // A test with an outage assigns registered and ready anew as whole lists, so it repeats the
  // start at 0 itself.
  link.registered = {{0, 1000 * kS}};
  link.ready = {0};
  return link;
}

// Takes the links by value so that it can sort them. With the default, the quiet period runs from
// 900 s to the end at 1000 s, which is why many tests close with an empty block at 950 s: it
// leaves nothing shown and keeps the link from being silent.
AuditFigures Judge(std::vector<LinkInput> links, int64_t quietFrom = 900 * kS) {
  AuditInput input;
  input.links = std::move(links);
  input.quietFromMs = quietFrom;
  input.endMs = 1000 * kS;
  for (LinkInput& link : input.links) {
    std::sort(link.statuses.begin(), link.statuses.end(),
              [](const StationStatus& a, const StationStatus& b) { return a.ms < b.ms; });
  }
  return Compare(input);
}

// ---- lost, judged, short -------------------------------------------------------------------

struct LossCase {
  const char* name;
  int64_t on, off;    // the truth's alarm on channel 3
  int64_t shownFrom;  // the station shows it from here...
  int64_t shownTo;    // ...to here (equal: never)
  // One alarm per row, so judged and shortAlarms add up to 1, and lost can be 1 only where judged
  // is.
  int judged, lost, shortAlarms;
};

TEST(AuditLoss, AnAlarmIsLostOnlyWhenItLastedLongEnoughAndNeverShowed) {
  // The rows fix the limits from both sides. 110 - 100 = 10 s is judged, 109 - 100 = 9 s is short.
  // A showing from 123 s, 3 s after the end, still counts, while one from 126 s, 6 s after it,
  // does not. A showing that ended at 99 s, before the alarm began, does not count either.
  const LossCase cases[] = {
      {"shown at once", 100 * kS, 120 * kS, 100 * kS + 3, 120 * kS, 1, 0, 0},
      {"never shown", 100 * kS, 120 * kS, 0, 0, 1, 1, 0},
      {"exactly the threshold, never shown", 100 * kS, 110 * kS, 0, 0, 1, 1, 0},
      {"shorter than the threshold, never shown", 100 * kS, 109 * kS, 0, 0, 0, 0, 1},
      {"shown late, after it ended but within the allowance", 100 * kS, 120 * kS, 123 * kS, 124 * kS, 1, 0, 0},
      {"shown only after the allowance: lost", 100 * kS, 120 * kS, 126 * kS, 127 * kS, 1, 1, 0},
      {"shown only before it began: lost", 100 * kS, 120 * kS, 90 * kS, 99 * kS, 1, 1, 0},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkInput link = QuietLink();
    link.edges = {On(c.on, 3), Off(c.off, 3)};
    // Equal times add no showing, so the block at 950 s is then the only one.
    if (c.shownTo > c.shownFrom) {
      link.statuses.push_back(Motion(c.shownFrom, {3}));
      link.statuses.push_back(Motion(c.shownTo, {}));
    }
    link.statuses.push_back(Motion(950 * kS, {}));
    const AuditFigures f = Judge({link});
    EXPECT_EQ(f.alarms, 1);
    EXPECT_EQ(f.transitions, 2);
    EXPECT_EQ(f.judged, c.judged);
    EXPECT_EQ(static_cast<int>(f.lost.size()), c.lost);
    EXPECT_EQ(f.shortAlarms, c.shortAlarms);
    if (!f.lost.empty()) {
      EXPECT_EQ(f.lost[0].channel, 3);
      EXPECT_EQ(f.lost[0].fromMs, c.on);
      EXPECT_EQ(f.lost[0].toMs, c.off);
    }
  }
}

TEST(AuditLoss, TheShowingMustBeOfTheSameChannelAndKindAndBeforeTheNextAlarmThere) {
  LinkInput link = QuietLink();
  // Motion on 2 for 20 s; the station shows motion on 3 and video loss on 2: neither is it.
  link.edges = {On(100 * kS, 2), Off(120 * kS, 2), On(121 * kS, 2), Off(140 * kS, 2)};
  // The block at 122 s comes only 2 s after the first alarm's end, near enough to count for it by
  // time alone (the table above accepts 3 s). The second alarm's start at 121 s takes it away, so
  // the first is lost and the second shown.
  link.statuses = {Motion(101 * kS, {3}), VideoLoss(102 * kS, {2}), Motion(122 * kS, {2}), Motion(141 * kS, {}),
                   Motion(950 * kS, {})};
  const AuditFigures f = Judge({link});
  ASSERT_EQ(f.lost.size(), 1u) << "the block at 122 s belongs to the second alarm";
  EXPECT_EQ(f.lost[0].fromMs, 100 * kS);
}

TEST(AuditLoss, RepeatedEdgesAndAnOffWithoutOnAreNotTransitions) {
  LinkInput link = QuietLink();
  // Of the five edges two change the state: on at 100 s and off at 130 s. The off at 50 s has
  // nothing to end, and the on at 101 s and the off at 131 s repeat a state already reached.
  link.edges = {Off(50 * kS, 1), On(100 * kS, 1), On(101 * kS, 1), Off(130 * kS, 1), Off(131 * kS, 1)};
  link.statuses = {Motion(100 * kS + 10, {1}), Motion(131 * kS, {}), Motion(950 * kS, {})};
  const AuditFigures f = Judge({link});
  EXPECT_EQ(f.transitions, 2);
  EXPECT_EQ(f.alarms, 1);
  EXPECT_TRUE(f.lost.empty());
}

// ---- counted apart -------------------------------------------------------------------------

TEST(AuditApart, AnAlarmThatBeganDuringARecorderOutageIsCountedApartUntilAlarmsFlowAgain) {
  LinkInput link = QuietLink();
  link.recorderDown = {{100 * kS, 110 * kS}};
  link.ready = {0, 115 * kS};                        // the bridge took alarms again 5 s after the recorder was back
  link.edges = {On(105 * kS, 1), Off(130 * kS, 1),   // began while it was down
                On(112 * kS, 2), Off(130 * kS, 2),   // after it answered, before alarms flowed
                On(99500, 4),    Off(130 * kS, 4),   // half a second before it went down
                On(116 * kS, 3), Off(130 * kS, 3)};  // after alarms flowed: judged
  link.statuses = {Motion(950 * kS, {})};
  const AuditFigures f = Judge({link});
  EXPECT_EQ(f.inRecorderOutage.count, 3);
  EXPECT_EQ(f.inRecorderOutage.neverShown, 3);
  EXPECT_EQ(f.judged, 1);
  ASSERT_EQ(f.lost.size(), 1u);
  EXPECT_EQ(f.lost[0].channel, 3);
  ASSERT_EQ(f.recoveries.size(), 1u);
  EXPECT_TRUE(f.recoveries[0].recorder);
  EXPECT_EQ(*f.recoveries[0].flowingMs - f.recoveries[0].backMs, 5 * kS);
}

TEST(AuditApart, AnOutageExcusesNoLongerThanTheRecoveryTargetAfterTheReturn) {
  LinkInput link = QuietLink();
  link.recorderDown = {{100 * kS, 110 * kS}};
  link.ready = {0, 200 * kS};  // alarms flowed again only 90 s after the recorder was back
  // The two alarms begin on either side of 140 s, which is 30 s after the return at 110 s. They
  // last 21 s and 19 s, so length does not decide between them.
  link.edges = {On(139 * kS, 1), Off(160 * kS, 1), On(141 * kS, 2), Off(160 * kS, 2)};
  link.statuses = {Motion(950 * kS, {})};
  const AuditFigures f = Judge({link});
  EXPECT_EQ(f.inRecorderOutage.count, 1) << "39 s: inside the 30 s after the return";
  ASSERT_EQ(f.lost.size(), 1u);
  EXPECT_EQ(f.lost[0].channel, 2);
  EXPECT_EQ(*WorstRecovery(f, true)->flowingMs - 110 * kS, 90 * kS);
}

TEST(AuditApart, AnAlarmThatBeganWhileTheBridgeWasAwayIsCountedApart) {
  LinkInput link = QuietLink();
  link.registered = {{0, 300 * kS}, {306 * kS, 1000 * kS}};
  // Ready comes 1 s before the link is registered again, so the expected 306 s shows that the
  // later of the two counts.
  link.ready = {0, 305 * kS};
  link.bridgeOutages = {{300 * kS, 304 * kS, 304 * kS, 0}};
  link.edges = {On(302 * kS, 5), Off(330 * kS, 5)};
  link.statuses = {Motion(950 * kS, {})};
  const AuditFigures f = Judge({link});
  EXPECT_EQ(f.inBridgeOutage.count, 1);
  EXPECT_EQ(f.inBridgeOutage.neverShown, 1);
  EXPECT_TRUE(f.lost.empty());
  const auto worst = WorstRecovery(f, false);
  ASSERT_TRUE(worst && worst->flowingMs);
  EXPECT_EQ(*worst->flowingMs, 306 * kS) << "flowing once the station has the link registered again";
}

TEST(AuditApart, ABridgeBackBeforeItsRecorderRecoversFromTheRecordersReturn) {
  LinkInput link = QuietLink();
  // The recorder's outage encloses the bridge's: the bridge is back at 301 s, the recorder only at
  // 380 s. Counting from the bridge would give 390 - 301 = 89 s instead of 10 s.
  link.recorderDown = {{290 * kS, 380 * kS}};
  link.bridgeOutages = {{300 * kS, 301 * kS, 301 * kS, 0}};
  link.registered = {{0, 300 * kS}, {302 * kS, 1000 * kS}};
  link.ready = {0, 390 * kS};
  link.statuses = {Motion(950 * kS, {})};
  const AuditFigures f = Judge({link});
  const auto worst = WorstRecovery(f, false);
  ASSERT_TRUE(worst && worst->flowingMs);
  EXPECT_EQ(worst->backMs, 380 * kS);
  EXPECT_EQ(*worst->flowingMs - worst->backMs, 10 * kS);
}

TEST(AuditApart, WhatALinkHeldForItsStationGoesWithTheBridgeThatEndedIt) {
  // The station went at 290 s; the bridge was stopped at 300 s before the link registered again.
  LinkInput link = QuietLink();
  link.registered = {{0, 290 * kS}, {306 * kS, 1000 * kS}};
  link.ready = {0, 305 * kS};
  link.bridgeOutages = {{300 * kS, 304 * kS, 304 * kS, 0}};
  // Both tampers last 15 s and are never shown; they differ in beginning after or before the link
  // went at 290 s. The first began 5 s before the bridge stopped and still counts to the bridge's
  // outage.
  link.edges = {On(295 * kS, 4, Kind::kTamper), Off(310 * kS, 4, Kind::kTamper),  // held, then lost
                On(285 * kS, 5, Kind::kTamper), Off(300 * kS, 5, Kind::kTamper)};  // while registered
  link.statuses = {Motion(950 * kS, {})};
  const AuditFigures f = Judge({link});
  EXPECT_EQ(f.inBridgeOutage.count, 1);
  ASSERT_EQ(f.lost.size(), 1u);
  EXPECT_EQ(f.lost[0].channel, 5) << "an event the station could have had before it went is still judged";
}

TEST(AuditApart, AListenerThatNeverTookConnectionsAgainLeavesTheOutageUnrecovered) {
  LinkInput link = QuietLink();
  link.bridgeOutages = {{300 * kS, 301 * kS, 305 * kS, kListenerNeverBack}};
  link.ready = {0, 306 * kS};  // subscribed again, but nothing could reach the listener
  // With the port free at 305 s, an alarm at 340 s is past the 30 s an outage may excuse, so it is
  // judged and, lasting 20 s unseen, lost.
  link.edges = {On(340 * kS, 1), Off(360 * kS, 1)};
  link.statuses = {Motion(950 * kS, {})};
  const AuditFigures f = Judge({link});
  const auto worst = WorstRecovery(f, false);
  ASSERT_TRUE(worst);
  // The link is ready at 306 s and registered throughout, yet no flowing time is given: the
  // listener's state outweighs both.
  EXPECT_FALSE(worst->flowingMs);
  EXPECT_EQ(f.lost.size(), 1u) << "35 s after the port was free the outage excuses nothing";
}

TEST(AuditApart, AStatusAlarmWhollyInsideAStationGapIsApartButOneOutlastingItMustShow) {
  LinkInput link = QuietLink();
  link.registered = {{0, 200 * kS}, {220 * kS, 1000 * kS}};
  // All four begin inside the gap from 200 s to 220 s. What separates them is whether a state
  // still stands when the station returns (2 and 3) or has gone by then (1), and that a tamper is
  // an event, which is still expected afterwards although it ended at 219 s.
  link.edges = {On(202 * kS, 1),
                Off(215 * kS, 1),  // within the gap
                On(205 * kS, 2),
                Off(240 * kS, 2),  // outlasts it, shown
                On(206 * kS, 3),
                Off(240 * kS, 3),  // outlasts it, never shown
                On(207 * kS, 4, Kind::kTamper),
                Off(219 * kS, 4, Kind::kTamper)};  // events wait
  link.statuses = {Motion(220 * kS, {2}), Motion(241 * kS, {}), Motion(950 * kS, {})};
  link.tampers = {{221 * kS, 4}};
  const AuditFigures f = Judge({link});
  EXPECT_EQ(f.insideStationGap.count, 1);
  EXPECT_EQ(f.insideStationGap.neverShown, 1);
  EXPECT_EQ(f.judged, 3);
  ASSERT_EQ(f.lost.size(), 1u);
  EXPECT_EQ(f.lost[0].channel, 3);
}

// ---- tamper ----------------------------------------------------------------------------------

TEST(AuditTamper, ATamperAlarmIsShownByAnEventOfItsChannelAfterItBegan) {
  LinkInput link = QuietLink();
  link.edges = {On(100 * kS, 1, Kind::kTamper),  Off(120 * kS, 1, Kind::kTamper), On(100 * kS, 2, Kind::kTamper),
                Off(120 * kS, 2, Kind::kTamper), On(100 * kS, 3, Kind::kTamper),  Off(120 * kS, 3, Kind::kTamper)};
  // Entries are time, then channel. Channel 1's event comes 2 ms after its alarm began; the one
  // for channel 4 must not stand in for channel 3, which has none.
  link.tampers = {{99 * kS, 2}, {100 * kS + 2, 1}, {101 * kS, 4}};
  link.statuses = {Motion(950 * kS, {})};
  const AuditFigures f = Judge({link});
  ASSERT_EQ(f.lost.size(), 2u);
  EXPECT_EQ(f.lost[0].channel, 2) << "its event came before it began";
  EXPECT_EQ(f.lost[1].channel, 3);
  EXPECT_TRUE(f.stuck.empty()) << "a tamper event leaves nothing shown";
}

// ---- stuck and silent ------------------------------------------------------------------------

// The station drops the link 0.4 s after a tamper began: the event may have been written to the
// dropped connection, which no acknowledgement would tell; one 3 s before must have shown.
TEST(AuditTamper, AnEventOnItsWayWhenTheStationDroppedTheLinkIsCountedApart) {
  LinkInput link = QuietLink();
  link.registered = {{0, 300 * kS}, {310 * kS, 1000 * kS}};
  link.ready = {0};
  // Both tampers outlast the gap and no event reaches the station, so only the distance to the
  // drop at 300 s, 0.4 s against 3 s, tells them apart.
  link.edges = {On(299600, 2, Kind::kTamper), Off(330 * kS, 2, Kind::kTamper),
                On(297 * kS, 3, Kind::kTamper), Off(330 * kS, 3, Kind::kTamper)};
  link.statuses = {Motion(950 * kS, {})};
  const AuditFigures f = Judge({link});
  EXPECT_EQ(f.insideStationGap.count, 1);
  EXPECT_EQ(f.insideStationGap.neverShown, 1);
  ASSERT_EQ(f.lost.size(), 1u);
  EXPECT_EQ(f.lost[0].channel, 3);
}

TEST(AuditEnd, WhatTheLastBlockShowsIsStuckAndALinkWithoutABlockInTheQuietPeriodIsSilent) {
  LinkInput clean = QuietLink();
  clean.statuses = {Motion(100 * kS, {1, 2}), Motion(950 * kS, {})};
  LinkInput stuck = QuietLink();
  // The video loss block at 951 s carries a zero motion mask, so it clears channel 7 and leaves 9
  // and 64 shown.
  stuck.statuses = {Motion(100 * kS, {}), Motion(950 * kS, {7}), VideoLoss(951 * kS, {9, 64})};
  LinkInput silent = QuietLink();
  silent.statuses = {Motion(100 * kS, {})};
  const AuditFigures f = Judge({clean, stuck, silent});
  ASSERT_EQ(f.stuck.size(), 2u) << "the last block replaces the one before";
  EXPECT_EQ(f.stuck[0].link, 1);
  EXPECT_EQ(f.stuck[0].channel, 9);
  EXPECT_EQ(f.stuck[0].kind, Kind::kVideoLoss);
  EXPECT_EQ(f.stuck[1].channel, 64);
  EXPECT_EQ(f.silentLinks, std::vector<int>{2});
}

// ---- order -------------------------------------------------------------------------------------

struct OrderCase {
  const char* name;
  std::vector<TruthEdge> truth;
  std::vector<StationStatus> station;
  // Expected counts. An inversion is a return to a state the station had already moved past; a
  // false change is one the truth does not account for at that time.
  size_t inversions, falseChanges;
};

TEST(AuditOrder, TheStationMayLagButNeverGoBack) {
  // A shown state may stand for an older truth state, but it must come after the one matched
  // before. On, off, on against a truth of one pair leaves the last on nothing later to match: an
  // inversion. The same sequence against two pairs is lag, as the last on can be the one at 102 s,
  // although it is shown after the off at 103 s.
  const OrderCase cases[] = {
      {"in order", {On(100 * kS, 1), Off(101 * kS, 1)}, {Motion(100 * kS + 5, {1}), Motion(101 * kS + 5, {})}, 0, 0},
      {"on, off, then on again: the off was handed over before the on",
       {On(100 * kS, 1), Off(100300, 1)},
       {Motion(100010, {1}), Motion(100310, {}), Motion(100320, {1})},
       1,
       0},
      {"off never shown, on stays: no inversion, only lateness",
       {On(100 * kS, 1), Off(100300, 1)},
       {Motion(100010, {1}), Motion(110000, {1})},
       0,
       0},
      {"late on after the truth's off, then off: lag, not inversion",
       {On(100 * kS, 1), Off(100300, 1)},
       {Motion(100400, {1}), Motion(100500, {})},
       0,
       0},
      {"two pairs shown late but in order: lag, not inversion",
       {On(100 * kS, 1), Off(101 * kS, 1), On(102 * kS, 1), Off(103 * kS, 1)},
       {Motion(100010, {1}), Motion(103010, {}), Motion(103020, {1})},
       0,
       0},
      {"a pair replayed after a station gap, in order",
       {On(100 * kS, 1), Off(101 * kS, 1), On(102 * kS, 1), Off(103 * kS, 1)},
       {Motion(100010, {1}), Motion(110 * kS, {1}), Motion(110 * kS, {}), Motion(110 * kS, {1}), Motion(110 * kS, {})},
       0,
       0},
      {"the second pair's on after its off",
       {On(100 * kS, 1), Off(101 * kS, 1), On(102 * kS, 1), Off(103 * kS, 1)},
       {Motion(100010, {1}), Motion(101010, {}), Motion(103010, {1}), Motion(103020, {}), Motion(103030, {1})},
       1,
       0},
      {"motion the truth never had", {}, {Motion(100 * kS, {1})}, 0, 1},
      {"cleared while the truth still had it", {On(100 * kS, 1)}, {Motion(100010, {1}), Motion(105 * kS, {})}, 0, 1},
      {"video loss goes back",
       {On(100 * kS, 6, Kind::kVideoLoss), Off(101 * kS, 6, Kind::kVideoLoss)},
       {VideoLoss(100010, {6}), VideoLoss(101010, {}), VideoLoss(101020, {6})},
       1,
       0},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkInput link = QuietLink();
    link.edges = c.truth;
    link.statuses = {Motion(10 * kS, {})};  // the first block is the baseline
    link.statuses.insert(link.statuses.end(), c.station.begin(), c.station.end());
    const AuditFigures f = Judge({link});
    EXPECT_EQ(f.inversions.size(), c.inversions);
    EXPECT_EQ(f.falseChanges.size(), c.falseChanges);
  }
}

TEST(AuditOrder, AnEndedAlarmStillShownIsCountedOnceUnlessTheChainWasOut) {
  LinkInput link = QuietLink();
  // The off of the first pair overtaken by its on: motion shown for good after it ended.
  link.edges = {On(100 * kS, 1), Off(100300, 1),
                // Video loss ended by a recorder's outage, shown on while the recorder was down.
                On(200 * kS, 2, Kind::kVideoLoss), Off(300 * kS, 2, Kind::kVideoLoss)};
  link.recorderDown = {{300 * kS, 305 * kS}};
  link.ready = {0, 306 * kS};
  link.statuses = {Motion(10 * kS, {}), Motion(100010, {1}), Motion(100310, {1})};
  // Blocks at 105, 110, 115, 120 and 125 s. The alarm ended at 100.3 s, so 110 s is 9.7 s after it
  // and 115 s is the first at 10 s or more; the later two add no second entry.
  for (int64_t t = 105 * kS; t < 130 * kS; t += 5 * kS) link.statuses.push_back(Motion(t, {1}));
  link.statuses.push_back(Motion(130 * kS, {}));
  link.statuses.push_back(VideoLoss(200010, {2}));
  // Blocks at 301, 306, 311 and 316 s. Counted from the alarm's end at 300 s, 311 s would already
  // be late; counted from the ready time at 306 s, 316 s is the first 10 s on.
  for (int64_t t = 301 * kS; t < 320 * kS; t += 5 * kS) link.statuses.push_back(VideoLoss(t, {2}));
  link.statuses.push_back(VideoLoss(320 * kS, {}));
  link.statuses.push_back(Motion(950 * kS, {}));
  const AuditFigures f = Judge({link});
  EXPECT_TRUE(f.inversions.empty()) << "the on came after the off: the station went forward to a stale state";
  ASSERT_EQ(f.staleAlarms.size(), 2u);
  EXPECT_EQ(f.staleAlarms[0].channel, 1);
  EXPECT_EQ(f.staleAlarms[0].fromMs, 100300);
  EXPECT_EQ(f.staleAlarms[0].toMs, 115 * kS) << "the first block 10 s after the end";
  EXPECT_EQ(f.staleAlarms[1].channel, 2);
  EXPECT_EQ(f.staleAlarms[1].toMs, 316 * kS) << "not while the recorder was away or before alarms flowed again";
}

TEST(AuditOrder, ANewBridgeStartsFromWhatItCanKnow) {
  // Motion was on when the bridge was killed; the new one, which cannot know it, shows none.
  LinkInput link = QuietLink();
  link.edges = {On(100 * kS, 1), Off(200 * kS, 1), On(210 * kS, 1), Off(230 * kS, 1)};
  // Without this outage, the empty block at 153 s would clear motion the truth has until 200 s,
  // which the table above counts as a false change.
  link.bridgeOutages = {{150 * kS, 152 * kS, 152 * kS, 0}};
  link.statuses = {Motion(10 * kS, {}), Motion(100010, {1}), Motion(153 * kS, {}),
                   Motion(210010, {1}), Motion(230010, {}),  Motion(950 * kS, {})};
  const AuditFigures f = Judge({link});
  EXPECT_TRUE(f.inversions.empty());
  EXPECT_TRUE(f.falseChanges.empty());
  EXPECT_TRUE(f.lost.empty());
}

TEST(AuditOrder, ANewBridgeThatLearnsOfAnOlderAlarmLateIsNotGoingBack) {
  // Motion began just before the kill and ended before the new bridge heard of it; the new
  // bridge then gets both states in a row.
  LinkInput link = QuietLink();
  link.edges = {On(41500, 10), Off(42970, 10)};
  link.bridgeOutages = {{41470, 42000, 42000, 0}};
  // The new bridge first shows nothing at 42.235 s, then on at 43.291 s and off 7 ms later, both
  // after the truth's off at 42.97 s. That is late but in order.
  link.statuses = {Motion(10 * kS, {}),   Motion(41000, {}),    Motion(42235, {}),
                   Motion(43291, {10}),   Motion(43298, {}),    Motion(950 * kS, {})};
  const AuditFigures f = Judge({link});
  EXPECT_TRUE(f.inversions.empty());
  EXPECT_TRUE(f.falseChanges.empty());
}

TEST(AuditOrder, ANewBridgeThatShowsWhatNeverHappenedIsOneFalseChange) {
  // A restart excuses a state the new bridge does not show yet, not one it invents. Channel 7 at
  // 153 s agrees with the truth, which has it until 200 s; channel 8 has no edge at all.
  LinkInput link = QuietLink();
  link.edges = {On(100 * kS, 7, Kind::kVideoLoss), Off(200 * kS, 7, Kind::kVideoLoss)};
  link.bridgeOutages = {{150 * kS, 152 * kS, 152 * kS, 0}};
  // Channel 7 shown right at the start of the new bridge; channel 8 is a phantom, put right 2 s on.
  link.statuses = {VideoLoss(10 * kS, {}),    VideoLoss(100010, {7}), VideoLoss(153 * kS, {7, 8}),
                   VideoLoss(155 * kS, {7}),  VideoLoss(200010, {}),  VideoLoss(950 * kS, {})};
  const AuditFigures f = Judge({link});
  EXPECT_TRUE(f.inversions.empty());
  ASSERT_EQ(f.falseChanges.size(), 1u) << "the phantom, not its correction";
  EXPECT_EQ(f.falseChanges[0].channel, 8);
  EXPECT_EQ(f.falseChanges[0].fromMs, 153 * kS);
}

}  // namespace
}  // namespace audit
