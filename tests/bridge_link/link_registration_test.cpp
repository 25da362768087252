/*
 * Checks which messages a station receives from a link once the link has a recorder to describe,
 * and how the station's protocol version limits them. Each test runs a station process and a link
 * that logs in there, makes changes through the link's CLinkState or by station commands, and
 * reads the station's log lines to see what arrived. Registered does the common start. A line
 * index or count taken beforehand tells a wait where in the log to begin.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "bridge/support/bridge_tick.h"
#include "bridge/support/window_messages.h"
#include "tests/bridge_link/link_harness.h"

namespace {

using namespace linktest;

// A recorder with four channels, two of them configured, reported as a channel list would.
void Describe(CLinkState& state) {
  // Configuring channels 0 and 2 leaves a gap, which shows whether a channel keeps its own index:
  // the second entry the station logs must carry index 2, not 1.
  state.EditDevice([](ZELDEVICE& device) {
    device.wChannelCount = 4;
    device.byConfigured[0] = 1;
    device.byConfigured[2] = 1;
    std::strcpy(device.szChannelName[0], "Gate");
  });
  state.ChannelListReported({});
}

// Adds to the group's totals, so they stay the sum over its disks: 2 GiB and 4 GiB give 6 GiB in
// all, 1 GiB and 3 GiB free give 4 GiB. The channel mask is the same on each call; its four set
// bits are the four channels the test expects.
void AddDisk(CLinkState& state, const char* name, uint64_t total, uint64_t free) {
  state.EditStorage([&](ZELSTORAGEGROUP& group) {
    auto disk = std::make_unique<tagQBDISKINFO>();
    disk->name = name;
    disk->qwTotalBytes = total;
    disk->qwFreeBytes = free;
    group.channels = {0xF, 0};
    group.qwTotalBytes += total;
    group.qwFreeBytes += free;
    group.disks.push_back(std::move(disk));
  });
}

bool IsType(const Json::Value& line, const char* type) { return Text(line, "type") == type; }

// Members are destroyed in reverse order, so the link goes first, while the station and the
// harness still exist.
struct Registered {
  LinkHarness harness;
  station::StationProcess station;
  std::unique_ptr<CZELLink> link;
  size_t at = 0;

  // Returns false at the first step that fails, so a test must assert the result before it uses
  // link, which may still be null. On success at is the index of the deviceinfo line in the
  // station's log.
  bool Start(const char* version) {
    if (!harness.StartStation(station, {"--protocol-version", version})) return false;
    link = harness.StartLink(station.Port());
    if (!link || !station.WaitForType("serverlist_request", 10s, 0, &at)) return false;
    // Counted before Describe, as the post may come before the wait for it begins.
    size_t posts = harness.PostCount();
    Describe(link->State());
    return station.WaitForType("deviceinfo", 5s, at, &at) && harness.WaitForPost(UM_LINKSTATE, 1, 5s, posts);
  }
};

TEST(LinkRegistration, DeviceStatusEventsAndStorageReachTheStation) {
  Registered r;
  ASSERT_TRUE(r.Start("8"));
  auto device = r.station.Lines()[r.at];
  EXPECT_EQ(device["channel_count"].asUInt(), 4u);
  EXPECT_EQ(device["http_port"].asUInt(), 80u);
  ASSERT_EQ(device["channels"].size(), 2u);
  EXPECT_EQ(device["channels"][0]["index"].asUInt(), 0u);
  EXPECT_EQ(Text(device["channels"][0], "name"), "Gate");
  EXPECT_EQ(device["channels"][1]["index"].asUInt(), 2u);
  EXPECT_TRUE(r.link->IsRegistered());
  auto status = r.station.WaitForType("status", 5s, r.at, &r.at);
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["reserved_ffffffff"].asBool());
  EXPECT_EQ((*status)["alarm"].size(), 0u);

  // An alarm change goes out at once; a short one is still seen set, then cleared.
  int32_t tick = 0;
  GetBridgeTick(tick);
  platform::SYSTEMTIME now = platform::GetLocalTime();
  CLinkState& state = r.link->State();
  // Each mask word holds 32 channels, and the station counts from 1: bit 2 of the first word is
  // channel 3, bit 0 of the second is 32 + 0 + 1 = 33. Both changes carry the same tick, yet the
  // second must not swallow the first.
  state.QueueAlarmChange({0x4, 0x1}, now, tick);
  state.QueueAlarmChange({0x0, 0x0}, now, tick);
  auto set = r.station.WaitFor([](const Json::Value& l) { return IsType(l, "status") && l["alarm"].size() == 2; },
                               5s, r.at, &r.at);
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["alarm"][0].asInt(), 3);
  EXPECT_EQ((*set)["alarm"][1].asInt(), 33);
  ASSERT_TRUE(r.station.WaitFor([](const Json::Value& l) { return IsType(l, "status") && l["alarm"].empty(); },
                                5s, r.at + 1));

  // Video loss clears the alarm of the same channel.
  state.QueueAlarmChange({0x2, 0}, now, tick + 5);
  // Mask 0x2 is bit 1, channel 2 at the station. The first status that shows the loss must already
  // have an empty alarm list.
  state.QueueVideoLossChange({0x2, 0}, now, tick + 5);
  auto lost = r.station.WaitFor([](const Json::Value& l) { return IsType(l, "status") && l["video_loss"].size() == 1; },
                                5s, r.at, &r.at);
  ASSERT_TRUE(lost);
  EXPECT_EQ((*lost)["video_loss"][0].asInt(), 2);
  EXPECT_EQ((*lost)["alarm"].size(), 0u);

  state.QueueTamperEvent(5, now);
  auto event = r.station.WaitForType("event", 5s, r.at);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["subtype"].asInt(), 12);
  EXPECT_EQ((*event)["channel"].asInt(), 6);
  EXPECT_EQ((*event)["length"].asInt(), 176);

  // Storage: the info goes out when built and on request; a disk report request brings a
  // summary and the storage report; a disk alarm reaches a version-8 station once.
  AddDisk(state, "1 (SN: A1)", 2ull << 30, 1ull << 30);
  AddDisk(state, "2 (SN: B2)", 4ull << 30, 3ull << 30);
  size_t mark = r.station.LineCount();
  state.BuildStorageInfo();
  auto info = r.station.WaitForType("storage_info", 5s, mark);
  ASSERT_TRUE(info);
  ASSERT_EQ((*info)["groups"].size(), 1u);
  EXPECT_EQ((*info)["groups"][0]["disks"][1].asString(), "2 (SN: B2)");
  EXPECT_EQ((*info)["groups"][0]["channels"].size(), 4u);
  mark = r.station.LineCount();
  r.station.Command("storageinfo");
  ASSERT_TRUE(r.station.WaitForType("storage_info", 5s, mark));

  mark = r.station.LineCount();
  r.station.Command("diskreport");
  auto summary = r.station.WaitForType("diskreport", 5s, mark);
  ASSERT_TRUE(summary);
  EXPECT_TRUE((*summary)["requested"].asBool());
  EXPECT_EQ((*summary)["total_bytes"].asUInt64(), 6ull << 30);
  EXPECT_EQ((*summary)["free_bytes"].asUInt64(), 4ull << 30);
  auto report = r.station.WaitForType("storage_report", 5s, mark);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["groups"][0]["disks"][1]["free_bytes"].asUInt64(), 3ull << 30);

  mark = r.station.LineCount();
  state.RaiseDiskAlarm(1, kDiskAlarmFull, now);
  state.RaiseDiskAlarm(1, kDiskAlarmFull, now);
  // Index 16 matches neither of the two disks, so this alarm arrives with an empty disk name.
  state.RaiseDiskAlarm(16, kDiskAlarmMissing, now);
  auto alarm = r.station.WaitForType("diskalarm", 5s, mark, &mark);
  ASSERT_TRUE(alarm);
  EXPECT_EQ((*alarm)["kind"].asInt(), 1);
  EXPECT_EQ(Text(*alarm, "disk"), "2 (SN: B2)");
  // A repeat of the first alarm would either come before this one and fail the kind check, or come
  // after it and be caught by the 500 ms wait below.
  auto general = r.station.WaitForType("diskalarm", 5s, mark + 1, &mark);
  ASSERT_TRUE(general);
  EXPECT_EQ((*general)["kind"].asInt(), 3);
  EXPECT_EQ(Text(*general, "disk"), "");
  EXPECT_FALSE(r.station.WaitForType("diskalarm", 500ms, mark + 1));

  // Once registered the periodic message is the status block.
  mark = r.station.LineCount();
  ASSERT_TRUE(r.station.WaitForType("status", 3s, mark));
}

TEST(LinkRegistration, VersionFiveTakesDiskReportsButNoDiskAlarms) {
  Registered r;
  ASSERT_TRUE(r.Start("5"));
  AddDisk(r.link->State(), "only", 1ull << 30, 1ull << 30);
  platform::SYSTEMTIME now = platform::GetLocalTime();
  size_t mark = r.station.LineCount();
  // No wait follows for this alarm; the scan of the whole log at the end shows that it did not
  // arrive, although later messages did.
  r.link->State().RaiseDiskAlarm(0, kDiskAlarmFull, now);
  // Registering reset the period: the first periodic summary goes out, the next one within
  // the hour does not.
  r.link->State().BuildDiskReport(false);
  // Were this second summary sent, the wait from mark + 1 would find it first, and its requested
  // flag would be false.
  r.link->State().BuildDiskReport(false);
  auto periodic = r.station.WaitForType("diskreport", 5s, mark, &mark);
  ASSERT_TRUE(periodic);
  EXPECT_FALSE((*periodic)["requested"].asBool());
  r.station.Command("diskreport");
  auto requested = r.station.WaitForType("diskreport", 5s, mark + 1, &mark);
  ASSERT_TRUE(requested);
  EXPECT_TRUE((*requested)["requested"].asBool());
  ASSERT_TRUE(r.station.WaitForType("storage_report", 5s, mark));

  // An hour later on the bridge's seconds tick, a periodic summary is due again.
  for (int i = 0; i < CLinkState::kDiskReportPeriod; ++i) AdvanceBridgeTick();
  r.link->State().BuildDiskReport(false);
  auto hourly = r.station.WaitForType("diskreport", 5s, mark + 1);
  ASSERT_TRUE(hourly);
  EXPECT_FALSE((*hourly)["requested"].asBool());
  for (const Json::Value& line : r.station.Lines()) EXPECT_NE(Text(line, "type"), "diskalarm");
}

TEST(LinkRegistration, VersionTwoGetsNoStorageMessages) {
  Registered r;
  ASSERT_TRUE(r.Start("2"));
  AddDisk(r.link->State(), "only", 1ull << 30, 1ull << 30);
  platform::SYSTEMTIME now = platform::GetLocalTime();
  r.link->State().RaiseDiskAlarm(0, kDiskAlarmFull, now);
  r.link->State().BuildDiskReport(false);
  size_t mark = r.station.LineCount();
  r.station.Command("diskreport");
  // This line is the station's own record of the command, so it shows that the command was issued,
  // not that the link has handled it.
  ASSERT_TRUE(r.station.WaitFor([](const Json::Value& l) { return Text(l, "command") == "diskreport"; }, 5s, mark));
  // Event records queue behind the commands: once the event is in, the commands were handled.
  r.link->State().QueueTamperEvent(0, now);
  ASSERT_TRUE(r.station.WaitForType("event", 5s, mark));
  // The whole log is read, so the alarm and the periodic summary from before mark are covered too.
  for (const Json::Value& line : r.station.Lines()) {
    EXPECT_NE(Text(line, "type"), "diskalarm");
    EXPECT_NE(Text(line, "type"), "diskreport");
    EXPECT_NE(Text(line, "type"), "storage_report");
  }
}

}  // namespace
