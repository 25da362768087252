// The link's storage model fed with the records of a Uniview-family client: storage documents
// and disk alarms become the station's storage info, disk alarms and disk summaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/link/link_state.h"
#include "bridge/link/uniview_translation.h"
#include "tools/zel-station/message_decoder.h"

namespace {

// A registered session at a version-8 station: everything queued would go out.
class Session final : public CStationSession {
 public:
  bool IsRegistered() const override { return true; }
  uint32_t StationVersion() const override { return 8; }
  bool HasStationConnection() const override { return true; }
  // Counts the requests only; a test reads the document itself through Link::StorageInfo.
  void SendStorageInfo() override { ++storageInfos; }
  void RequestReconnect(std::string_view reason) override {
    ++reconnects;
    EXPECT_EQ(reason, "the recorder's disks changed");
  }
  void NoteChanged() override {}
  // A trace line from the link fails the test, so these scenarios must run without one.
  void TraceLine(std::string_view text) override { ADD_FAILURE() << text; }
  int storageInfos = 0;
  int reconnects = 0;
};

// Counts how often the storage model ends the recorder's session, which has to go with each
// renewal of the station link.
class Recorder final : public CLogClient {
 public:
  Recorder() : CLogClient(platform::GUID{}, "127.0.0.2", 80, "", "", kClientTypeUniview) {}
  void Disconnect() override { ++disconnects; }
  int disconnects = 0;
};

// The default sizes describe a disk with free space, so a row that gives only a number and a
// status is never a full one. Zero sizes with status 0 make an empty bay.
struct Disk {
  int32_t id;
  int32_t status;
  int32_t totalMiB = 3815447;
  int32_t remainMiB = 1203344;
};

UniviewStorageInfo Storage(std::initializer_list<Disk> disks) {
  UniviewStorageInfo storage;
  for (const Disk& d : disks) {
    UniviewDiskInfo disk;
    disk.ID = d.id;
    disk.Status = d.status;
    disk.TotalCapacity = d.totalMiB;
    disk.RemainCapacity = d.remainMiB;
    disk.Property = d.status == 0 ? 255 : 0;
    storage.localHdds.disks.push_back(disk);
  }
  storage.localHdds.count = static_cast<int32_t>(storage.localHdds.disks.size());
  return storage;
}

// An empty bay between two healthy disks, as recorders with free bays list them.
const std::initializer_list<Disk> kTwoDisks = {{1, 3}, {2, 0, 0, 0}, {3, 4}};

// The order of the members matters: state is built from session and locks, and translation from
// state, so each must be declared after what it uses.
struct Link {
  Session session;
  LinkLocks locks;
  CLinkState state{session, locks};
  CUniviewTranslation translation{state, 0};
  Recorder recorder;

  // The channel list comes before any storage, because the storage info names the channels of its
  // group; the first test expects these four.
  Link() {
    UniviewChannelList channels;
    channels.channels.resize(4);
    channels.count = 4;
    translation.HandleChannelList(channels);
  }
  void Report(const UniviewStorageInfo& storage) { translation.HandleStorage(storage, &recorder); }
  void Push(int32_t kind, int32_t source) {
    UniviewAlarmInfo info;
    info.AlarmSrcID = source;
    UniviewAlarmReport report;
    report.AlarmKind = kind;
    // The channel follows from the source as in a channel alarm: source 3 gives channel 2, while 0
    // and -1 stay as they are.
    report.Channel = source > 0 ? source - 1 : source;
    // The detail lives on this stack frame, so the pointer is good only during the HandleAlarm
    // call below.
    report.Detail = &info;
    translation.HandleAlarm(report);
  }
  // The disk alarms queued since the last look, as "kind:name"; summaries are skipped.
  std::vector<std::string> Alarms() {
    std::vector<std::string> alarms;
    // This empties the queue, so a second call returns only what was queued in between. A test
    // that wants the summaries has to drain the queue itself.
    while (auto command = state.TakeCommand()) {
      Json::Value m = station::DecodeBridgeMessage(command->message);
      if (m["type"].asString() == "diskalarm")
        alarms.push_back(std::to_string(m["kind"].asInt()) + ":" + m["disk"].asString());
    }
    return alarms;
  }
  Json::Value StorageInfo() { return station::DecodeBridgeMessage(state.StorageInfoMessage()); }
};

using Alarms = std::vector<std::string>;

TEST(UniviewStorage, FirstListDescribesPresentDisksOnly) {
  Link l;
  l.Report(Storage(kTwoDisks));
  EXPECT_EQ(l.session.storageInfos, 1);
  Json::Value info = l.StorageInfo();
  ASSERT_EQ(info["groups"].size(), 1u);
  Json::Value disks = info["groups"][0]["disks"];
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].asString(), "1");
  // The empty bay does not renumber the disks after it: the second entry is still disk 3.
  EXPECT_EQ(disks[1].asString(), "3");
  EXPECT_EQ(info["groups"][0]["channels"].size(), 4u);
  EXPECT_EQ(l.Alarms(), Alarms{});
  EXPECT_EQ(l.state.KnownDiskCount(), 2u);
}

TEST(UniviewStorage, FaultyDisksOfAFirstListAlarmAfterTheStorageInfo) {
  Link l;
  l.Report(Storage({{1, 3}, {2, 7, 3815447, 0}, {3, 7}, {4, 1}}));
  EXPECT_EQ(l.session.storageInfos, 1);
  // The number before the colon is the alarm kind. Status 7 without free space is told as full
  // (1), with free space as failing (2), and status 1 as missing (3).
  EXPECT_EQ(l.Alarms(), (Alarms{"1:2", "2:3", "3:4"}));
  EXPECT_TRUE(l.state.StorageAlarmRaised());
}

TEST(UniviewStorage, LaterListsAlarmOncePerFaultUntilTheDiskIsHealthyAgain) {
  Link l;
  l.Report(Storage(kTwoDisks));
  // The steps share one link and build on each other. Disk 1 going from full to failing is silent
  // because its first alarm still stands; only after a healthy list does the same fault alarm
  // again. Disk 3 with status 1 still counts as part of the set, so no step renews the link.
  struct Step {
    const char* name;
    std::initializer_list<Disk> disks;
    Alarms alarms;
  } steps[] = {
      {"healthy and asleep", kTwoDisks, {}},
      {"disk 3 missing", {{1, 3}, {2, 0, 0, 0}, {3, 1}}, {"3:3"}},
      {"still missing", {{1, 3}, {2, 0, 0, 0}, {3, 1}}, {}},
      {"back", kTwoDisks, {}},
      {"disk 1 full", {{1, 9, 3815447, 0}, {3, 3}}, {"1:1"}},
      {"disk 1 failing now", {{1, 9}, {3, 3}}, {}},
      {"disk 1 healthy", {{1, 3}, {3, 3}}, {}},
      {"disk 1 failing again", {{1, 9}, {3, 3}}, {"2:1"}},
  };
  for (const Step& s : steps) {
    l.Report(Storage(s.disks));
    EXPECT_EQ(l.Alarms(), s.alarms) << s.name;
  }
  EXPECT_EQ(l.session.storageInfos, 1);
  EXPECT_EQ(l.session.reconnects, 0);
}

TEST(UniviewStorage, SizesOfALaterListGoIntoAPeriodicSummary) {
  Link l;
  l.Report(Storage({{1, 3, 1000000, 2047}}));
  l.Report(Storage({{1, 3, 1000000, 1024}}));
  std::vector<Json::Value> summaries;
  while (auto command = l.state.TakeCommand()) {
    Json::Value m = station::DecodeBridgeMessage(command->message);
    if (m["type"].asString() == "diskreport") summaries.push_back(m);
  }
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_FALSE(summaries[0]["requested"].asBool());
  // Sizes are cut to whole GiB: 1000000 MiB / 1024 is 976.56 and becomes 976, and 1024 MiB free is
  // 1.
  EXPECT_EQ(summaries[0]["total_bytes"].asUInt64(), 976ull << 30);
  EXPECT_EQ(summaries[0]["free_bytes"].asUInt64(), 1ull << 30);
}

TEST(UniviewStorage, AChangedDiskSetAlarmsTheMissingAndRenewsTheStationLink) {
  // The known set is disks 1 and 3. Losing one or gaining one is a change, but only the lost one
  // alarms. A list with nothing but empty bays is ignored, so it neither alarms nor reconnects.
  struct Case {
    const char* name;
    std::initializer_list<Disk> later;
    Alarms alarms;
    int reconnects;
  } cases[] = {
      {"one of two gone", {{1, 3}, {2, 0, 0, 0}}, {"3:3"}, 1},
      {"a third one added", {{1, 3}, {2, 3}, {3, 3}}, {}, 1},
      {"the bays emptied: a glitch", {{1, 0, 0, 0}, {2, 0, 0, 0}}, {}, 0},
  };
  for (const Case& c : cases) {
    Link l;
    l.Report(Storage(kTwoDisks));
    l.Report(Storage(c.later));
    EXPECT_EQ(l.Alarms(), c.alarms) << c.name;
    EXPECT_EQ(l.session.reconnects, c.reconnects) << c.name;
    EXPECT_EQ(l.recorder.disconnects, c.reconnects) << c.name;
    if (c.reconnects == 0) continue;
    // The next list describes the storage afresh.
    EXPECT_EQ(l.state.KnownDiskCount(), 0u) << c.name;
    // The known disks were forgotten, so the same list now counts as a first one and asks for a
    // second storage info.
    l.Report(Storage(c.later));
    EXPECT_EQ(l.session.storageInfos, 2) << c.name;
  }
}

TEST(UniviewStorage, NoDisks) {
  Link none;
  none.Report(Storage({}));
  none.Report(Storage({{1, 0, 0, 0}}));
  // The two reports together give one alarm of kind 3, with no disk name because no disk is known.
  EXPECT_EQ(none.Alarms(), Alarms{"3:"});
  EXPECT_EQ(none.session.storageInfos, 0);

  // The only disk gone is missing, not a glitch.
  Link one;
  one.Report(Storage({{1, 3}}));
  one.Report(Storage({}));
  EXPECT_EQ(one.Alarms(), Alarms{"3:1"});
  EXPECT_EQ(one.session.reconnects, 1);
}

TEST(UniviewStorage, PushedDiskAlarms) {
  Link l;
  l.Report(Storage(kTwoDisks));
  // The steps run in order on one link. Offline is told on each push, but abnormal stays silent
  // while an alarm of that disk stands, until online clears it. Sources 17 and 18 both mean the
  // storage as a whole, so the second finds the alarm already standing.
  struct Step {
    const char* name;
    int32_t kind;
    int32_t source;
    Alarms alarms;
  } steps[] = {
      {"offline", 15, 3, {"3:3"}},
      {"offline again is told again", 15, 3, {"3:3"}},
      {"abnormal while its alarm stands", 16, 3, {}},
      {"online clears", 14, 3, {}},
      {"abnormal", 16, 3, {"2:3"}},
      {"space used up on disk 1", 20, 1, {"1:1"}},
      {"the empty bay", 16, 2, {}},
      {"an unknown disk of the addressed ones", 15, 9, {}},
      {"a number past them: the storage as a whole", 20, 17, {"1:"}},
      {"once", 16, 18, {}},
      {"no source", 16, -1, {}},
      {"not a disk alarm", 17, 1, {}},
  };
  for (const Step& s : steps) {
    l.Push(s.kind, s.source);
    EXPECT_EQ(l.Alarms(), s.alarms) << s.name;
  }
  // The source number travels in the detail record, so a report without one names no disk and must
  // raise nothing.
  UniviewAlarmReport detached;
  detached.AlarmKind = 16;
  l.translation.HandleAlarm(detached);
  EXPECT_EQ(l.Alarms(), Alarms{});
}

}  // namespace
