/*
 * Exercises the link's state, the two recorder translations and the link's message parser
 * directly, with no station or recorder. Changes enter the state through the Queue calls or
 * ReportChannels, wait in one queue, and leave by TakeStatusChange; ApplyStatusChange then puts
 * them into the status block shown to the station. The tests therefore compare two views: the
 * recorder's current channels, and the block, which lags until the queue is drained or folded.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bridge/link/link_state.h"
#include "bridge/link/raysharp_translation.h"
#include "bridge/link/uniview_translation.h"
#include "bridge/link/zel_link.h"

namespace {

// The state alone: a session that is never registered and has no connection.
class Detached final : public CStationSession {
 public:
  bool IsRegistered() const override { return false; }
  uint32_t StationVersion() const override { return 0; }
  bool HasStationConnection() const override { return false; }
  void SendStorageInfo() override {}
  void RequestReconnect(std::string_view) override {}
  void NoteChanged() override {}
  void TraceLine(std::string_view) override {}
};

struct DetachedState {
  Detached session;
  LinkLocks locks;
  // Must stay the last member: it is built from the two above, which are initialised before it and
  // destroyed after it.
  CLinkState state{session, locks};
};

// The parts of a queued event that the tests compare. Kind 1 is an alarm change and kind 2 a
// video-loss change; the mask is the low word alone, as the cases here use low channels.
struct Change {
  uint32_t kind;
  uint32_t lo;
  int32_t tick;
};

// Reads the queue without taking from it, so a test can look at it and go on.
std::vector<Change> Queue(const CLinkState& state) {
  std::vector<Change> out;
  for (const tagZELEVENT& e : state.StatusChangesForTest()) out.push_back({e.dwKind, e.dwMaskLo, static_cast<int32_t>(e.dwTick)});
  return out;
}

bool operator==(const Change& a, const Change& b) { return a.kind == b.kind && a.lo == b.lo && a.tick == b.tick; }

// gtest finds this by argument-dependent lookup, so a failed comparison prints the fields and not
// raw bytes.
void PrintTo(const Change& c, std::ostream* os) { *os << "{kind " << c.kind << ", lo " << c.lo << ", tick " << c.tick << "}"; }

TEST(AlarmMerging, ShortAlarmsStayVisibleAndRepeatsAreDropped) {
  struct Step {
    uint32_t kind;
    uint32_t lo;
    int32_t tick;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Change> expected;
  };
  // Ticks are seconds. A new alarm mask merges into a recent entry if no set bit gets lost: 1 at
  // tick 0 followed by 3 at tick 2 becomes 3, still at tick 0. Clearing 1 to 0 would hide the
  // alarm, so it gets its own entry. In the fifth case, masks 1 and 2 combine to 3 at tick 0, and
  // the clear at tick 2 follows separately.
  std::vector<Case> cases = {
      {"set then cleared within 2 s: both reach the station", {{1, 1, 0}, {1, 0, 1}}, {{1, 1, 0}, {1, 0, 1}}},
      {"same masks again: nothing appended", {{1, 1, 0}, {1, 1, 1}}, {{1, 1, 0}}},
      {"older than 2 s: appended as it is", {{1, 1, 0}, {1, 0, 3}}, {{1, 1, 0}, {1, 0, 3}}},
      {"exactly 2 s: still merged", {{1, 1, 0}, {1, 3, 2}}, {{1, 3, 0}}},
      {"two recent entries fold into the older one", {{1, 1, 0}, {1, 2, 1}, {1, 0, 2}}, {{1, 3, 0}, {1, 0, 2}}},
      {"video-loss entries are passed over", {{1, 1, 0}, {2, 8, 0}, {1, 1, 1}}, {{1, 1, 0}, {2, 8, 0}}},
  };
  for (const Case& c : cases) {
    DetachedState d;
    for (const Step& s : c.steps) {
      if (s.kind == 1) {
        d.state.QueueAlarmChange({s.lo, 0}, platform::SYSTEMTIME{}, s.tick);
      } else {
        d.state.QueueVideoLossChange({s.lo, 0}, platform::SYSTEMTIME{}, s.tick);
      }
    }
    EXPECT_EQ(Queue(d.state), c.expected) << c.name;
  }
}

TEST(AlarmMerging, AFullQueueKeepsTheNewestChanges) {
  DetachedState d;
  // The masks count up from 0, so each entry is recognisable: ten more than the limit pushes out
  // masks 0 to 9 and leaves 10 at the front. Video-loss changes of the same tick are not merged,
  // which the size check relies on.
  for (uint32_t i = 0; i < CLinkState::kMaxStatusChanges + 10; ++i) {
    d.state.QueueVideoLossChange({i, 0}, platform::SYSTEMTIME{}, 0);
  }
  std::vector<Change> queue = Queue(d.state);
  ASSERT_EQ(queue.size(), CLinkState::kMaxStatusChanges);
  EXPECT_EQ(queue.front().lo, 10u);
  EXPECT_EQ(queue.back().lo, CLinkState::kMaxStatusChanges + 9);
}

TEST(RegistrationFold, WhatWaitedGoesIntoTheFirstBlockUntilAnAlarmWouldVanish) {
  struct Case {
    const char* name;
    uint32_t shownAlarm;          // the block's alarm mask before the link came back
    std::vector<Change> waiting;  // kind, mask, tick
    uint32_t blockAlarm;
    uint32_t blockVideoLoss;
    size_t left;
  };
  // Folding takes waiting changes in order and stops at the first that would clear an alarm bit in
  // the block. Raised and cleared: 1 is folded in, the change to 0 stays queued, so one is left.
  // With 4 already shown, a waiting 0 stops it at once, while 5 and then 7 only add bits and both
  // go in.
  std::vector<Case> cases = {
      {"nothing waited", 0, {}, 0, 0, 0},
      {"an alarm raised while away", 0, {{1, 1, 0}}, 1, 0, 0},
      {"raised and cleared while away: seen set first", 0, {{1, 1, 0}, {1, 0, 5}}, 1, 0, 1},
      {"video loss and an alarm", 0, {{2, 2, 0}, {1, 1, 0}}, 1, 2, 0},
      {"an alarm that ended while away is cleared after it was shown", 4, {{1, 0, 0}}, 4, 0, 1},
      {"more alarms on top of one shown", 4, {{1, 5, 0}, {1, 7, 9}}, 7, 0, 0},
  };
  for (const Case& c : cases) {
    DetachedState d;
    // Applied directly and not queued, so the block already shows this mask while the queue is
    // still empty.
    d.state.ApplyStatusChange({1, platform::SYSTEMTIME{}, 0, c.shownAlarm, 0});
    for (const Change& w : c.waiting) {
      if (w.kind == 1) {
        d.state.QueueAlarmChange({w.lo, 0}, platform::SYSTEMTIME{}, w.tick);
      } else {
        d.state.QueueVideoLossChange({w.lo, 0}, platform::SYSTEMTIME{}, w.tick);
      }
    }
    d.state.FoldWaitingChanges();
    CLinkState::ChannelState block = d.state.StatusBlockChannels();
    EXPECT_EQ(block.alarm.lo, c.blockAlarm) << c.name;
    EXPECT_EQ(block.videoLoss.lo, c.blockVideoLoss) << c.name;
    EXPECT_EQ(Queue(d.state).size(), c.left) << c.name;
  }
}

// A channel list is read when a recorder session starts and says what the recorder has then:
// video loss is set and cleared by it in both families; motion, which a Uniview-family recorder
// reports only by pushes, starts clear there, while a Raysharp-family session's event checks
// report it as it is.
TEST(SessionStart, TheChannelListGivesTheRecordersStateOfTheNewSession) {
  const UniviewChannelList univiewList = [] {
    UniviewChannelList list;
    for (int32_t status : {1, 0, 1}) {
      UniviewChannelInfo channel;
      channel.Status = status;  // the second channel is offline: its video is lost
      list.channels.push_back(channel);
    }
    list.count = 3;
    return list;
  }();
  const std::string raysharpList =
      R"({"result":"success","data":{"channel_param":{"items":[)"
      R"({"channel":"CH1","videoloss":false,"connect_status":"Online"},)"
      R"({"channel":"CH2","videoloss":true,"connect_status":"Offline"},)"
      R"({"channel":"CH3","videoloss":false,"connect_status":"Online"}]}}})";
  // In each state the first mask is video loss and the second is alarm, with channel 1 in bit 0.
  // The lost second channel is thus 0b010, and a loss of 0b101 before means channels 1 and 3 have
  // their video back.
  struct Case {
    const char* name;
    int family;
    CLinkState::ChannelState before;
    CLinkState::ChannelState after;
  } cases[] = {
      {"Uniview: lost video back, motion cleared", kClientTypeUniview, {{0b101, 0}, {0b001, 0}}, {{0b010, 0}, {}}},
      {"Uniview: nothing was on", kClientTypeUniview, {}, {{0b010, 0}, {}}},
      {"Raysharp: lost video back, motion kept", kClientTypeRaysharp, {{0b101, 0}, {0b100, 0}},
       {{0b010, 0}, {0b100, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetachedState d;
    // Reporting the old state and draining the queue brings both the current channels and the
    // block to `before`, so that what is queued later comes from the channel list alone.
    d.state.ReportChannels(c.before);
    while (auto change = d.state.TakeStatusChange()) d.state.ApplyStatusChange(change->change);
    if (c.family == kClientTypeUniview) {
      CUniviewTranslation(d.state, 0).HandleChannelList(univiewList);
    } else {
      CRaysharpTranslation(d.state, 0).HandleChannelList(raysharpList);
    }
    // The current channels change as soon as the list is handled; the block follows once the queue
    // has been drained again below.
    CLinkState::ChannelState now = d.state.CurrentChannels();
    EXPECT_EQ(now.videoLoss, c.after.videoLoss);
    EXPECT_EQ(now.alarm, c.after.alarm);
    // The station sees it in the next status blocks: what changed is queued.
    while (auto change = d.state.TakeStatusChange()) d.state.ApplyStatusChange(change->change);
    CLinkState::ChannelState block = d.state.StatusBlockChannels();
    EXPECT_EQ(block.videoLoss, c.after.videoLoss);
    EXPECT_EQ(block.alarm, c.after.alarm);
  }
}

// Changes queued while the link applies a report carry the time the report's reply came in,
// for the alarm path's timing; others carry none.
TEST(SessionStart, ChangesOfAReportCarryItsReplyTime) {
  DetachedState d;
  d.state.SetReportReplyTime(123456789);
  d.state.ReportChannels({{0x1, 0}, {0x2, 0}});
  d.state.SetReportReplyTime(0);
  d.state.ReportChannels({{0x1, 0}, {0x0, 0}});
  std::vector<int64_t> times;
  while (auto change = d.state.TakeStatusChange()) times.push_back(change->replyAtNs);
  // The first report changes both masks and queues two entries with the reply time. The second
  // leaves video loss at 1 and clears the alarm, so it queues one entry, made after the time was
  // reset to 0.
  EXPECT_EQ(times, (std::vector<int64_t>{123456789, 123456789, 0}));
}

TEST(LinkStart, UnknownRecorderModelStartsNothing) {
  CZELLink link(0);
  tagZELClientData record = NewLinkRecord();
  record.nModel = 2;
  EXPECT_FALSE(link.Start(record, 0));
}

TEST(LinkInbound, ServerListsReplaceTheAlternatesAndOddMessagesAreHarmless) {
  CZELLink link(0);
  // After the first three bytes, each entry is a port, low byte first, and a zero-terminated
  // address: 8A 15 is 0x158A, or 5514, for "a", and 01 00 is port 1 for "bc".
  const uint8_t list[] = {20, 2, 0, 0x8A, 0x15, 'a', 0, 0x01, 0x00, 'b', 'c', 0};
  link.OnReceive(1, list, sizeof(list));
  ASSERT_EQ(link.AlternateAddresses().size(), 2u);
  EXPECT_EQ(link.AlternateAddresses()[1], (zel::StationAddress{"bc", 1}));
  // The second entry breaks off inside its port. The complete first entry is kept and still
  // replaces the whole earlier list.
  const uint8_t truncated[] = {20, 2, 0, 0x8A, 0x15, 'x', 0, 0x01};
  link.OnReceive(1, truncated, sizeof(truncated));
  EXPECT_EQ(link.AlternateAddresses(), (std::vector<zel::StationAddress>{{"x", 5514}}));
  const uint8_t empty[] = {20, 0};
  link.OnReceive(1, empty, sizeof(empty));
  EXPECT_TRUE(link.AlternateAddresses().empty());

  // Without a connection nothing can be answered; none of these may fault.
  const std::vector<std::vector<uint8_t>> odd = {
      {1, 0, 0, 0}, {7}, {21, 1}, {21, 0}, {21}, {14, 0, 0}, {6}, {13, 5}, {4}, {0}, {28, 1, 2},
      {14, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
  };
  // The last message has the layout of a hello reply and announces a key of 0xFFFFFFFF bytes but
  // holds none. Adding the 20 bytes before the key to that length in 32 bits would wrap round to
  // 19.
  for (const auto& message : odd) link.OnReceive(1, message.data(), static_cast<uint32_t>(message.size()));
  link.OnReceive(1, nullptr, 0);
  EXPECT_EQ(link.StationVersion(), 0u);
}

}  // namespace
