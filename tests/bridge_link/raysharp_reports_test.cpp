// The link's handling of Raysharp reports, fed as the reply texts a recorder sends, against a
// real zel-station process.
#include <gtest/gtest.h>

#include <string>

#include "bridge/config/link_record.h"
#include "bridge/support/window_messages.h"
#include "tests/bridge_link/link_harness.h"

namespace {

using namespace linktest;

bool IsType(const Json::Value& line, const char* type) { return Text(line, "type") == type; }

// A list missing from the line is a null value, which iterates as empty and so compares equal to a
// list without channels.
std::vector<int> Channels(const Json::Value& list) {
  std::vector<int> channels;
  for (const Json::Value& c : list) channels.push_back(c.asInt());
  return channels;
}

// Sizes are in MiB. The model keeps its trailing blanks, which the names expected from the station
// no longer have. Serial and status are pasted in unescaped, so they must not contain quotes or
// backslashes.
std::string Disk(int id, const char* serial, const char* status, uint64_t totalMiB = 3815447,
                 uint64_t freeMiB = 1203344) {
  return R"({"id":)" + std::to_string(id) + R"(,"serial_no":")" + serial +
         R"(","model":"ST4000VX007-2DT166      ","total_size":)" + std::to_string(totalMiB) +
         R"(,"free_size":)" + std::to_string(freeMiB) + R"(,"status":")" + status +
         R"(","disk_type":"HDD"})";
}

// With no disks this still gives a valid reply with an empty disk_info array, which is a report of
// its own and not a bad text.
std::string DiskList(std::initializer_list<std::string> disks) {
  std::string list;
  for (const std::string& d : disks) list += (list.empty() ? "" : ",") + d;
  return R"({"result":"success","data":{"disk_info":[)" + list + R"(],"overwrite":true}})";
}

// Four channels are announced, while kChannels lists only two. The dev_type is 2^64 - 1, too large
// for a signed 64-bit integer, and must not keep the rest of the reply from being used.
constexpr const char* kDeviceInfo =
    R"({"result":"success","data":{"device_type":"N8S16-P","mac_addr":"00:23:63:6A:1B:2C",)"
    R"("channel_num":4,"sys_channel_num":4,"dev_type":18446744073709551615}})";
constexpr const char* kChannels =
    R"({"result":"success","data":{"channel_param":{"items":[)"
    R"({"channel":"CH1","channel_name":"Gate","videoloss":false,"connect_status":"Online"},)"
    R"({"channel":"CH2","channel_name":"Yard","videoloss":true,"connect_status":"Offline"}]}}})";

// A link registered at a real station, whose recorder is played by the test: reports go in
// through OnReport with a client of the Raysharp family.
struct ReportedLink {
  LinkHarness harness;
  station::StationProcess station;
  // Declared after the harness and the station, so the link is destroyed before either of them.
  std::unique_ptr<CZELLink> link;
  CLogClient recorder{platform::GUID{}, "127.0.0.1", 80, "", "", kClientTypeRaysharp};
  size_t at = 0;

  bool Start(const char* version = "8") {
    if (!harness.StartStation(station, {"--protocol-version", version})) return false;
    link = harness.StartLink(station.Port());
    // Reports are fed only once the station has received the link's server list request. Start
    // then leaves `at` on the deviceinfo line, which tests read as Lines()[at].
    if (!link || !station.WaitForType("serverlist_request", 10s, 0, &at)) return false;
    Report(kReportDeviceInfo, kDeviceInfo);
    Report(kReportChannelList, kChannels);
    return station.WaitForType("deviceinfo", 5s, at, &at).has_value();
  }
  void Report(int code, const std::string& json) {
    link->OnReport(code, "127.0.0.1", &recorder, json.c_str(), nullptr);
  }
  // Unlike RaysharpChain::Next, this search begins at the line found last, not after it. The tests
  // therefore wait for a line of another type before they wait for the same type again.
  std::optional<Json::Value> Next(const char* type, std::chrono::milliseconds limit = 5s) {
    return station.WaitForType(type, limit, at, &at);
  }
  // Every line of the type between index `from` and the answer to a station disk-report
  // request sent now (the request's answer queues behind everything the link queued before).
  std::vector<Json::Value> LinesUntilRequestedReport(const char* type, size_t from) {
    station.Command("diskreport");
    size_t until = 0;
    // The `requested` flag tells the answer from a disk report the link sends unasked. The check
    // below is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
    auto answer = station.WaitFor(
        [](const Json::Value& l) { return IsType(l, "diskreport") && l["requested"].asBool(); }, 5s,
        from, &until);
    EXPECT_TRUE(answer);
    std::vector<Json::Value> found;
    auto lines = station.Lines();
    for (size_t i = from; i < until && i < lines.size(); ++i)
      if (IsType(lines[i], type)) found.push_back(lines[i]);
    // Later searches go on from the answer, so a storage_report that follows it can still be found
    // with Next.
    at = until;
    return found;
  }
};

TEST(RaysharpReports, IdentityAndChannelsRegisterTheDevice) {
  ReportedLink r;
  ASSERT_TRUE(r.Start());
  auto device = r.station.Lines()[r.at];
  EXPECT_EQ(device["channel_count"].asUInt(), 4u);
  ASSERT_EQ(device["channels"].size(), 2u);
  EXPECT_EQ(Text(device["channels"][1], "name"), "Yard");
  auto status = r.Next("status");
  ASSERT_TRUE(status);
  ASSERT_EQ((*status)["video_loss"].size(), 1u);
  // CH2 is the channel that kChannels gives as lost and offline; the station counts channels from
  // 1 here.
  EXPECT_EQ((*status)["video_loss"][0].asInt(), 2);
  EXPECT_EQ(r.link->StatusNote(), "N8S16-P [00:23:63:6A:1B:2C]");
}

TEST(RaysharpReports, FullDiskAlarmsOnceUntilSeenNormalAgain) {
  ReportedLink r;
  ASSERT_TRUE(r.Start("8"));
  size_t from = r.at;
  r.Report(kReportStorage, DiskList({Disk(1, "ZDH1A2B3", "Normal"), Disk(2, "WD-9", "Normal")}));
  auto info = r.Next("storage_info");
  ASSERT_TRUE(info);
  ASSERT_EQ((*info)["groups"][0]["disks"].size(), 2u);
  EXPECT_EQ((*info)["groups"][0]["disks"][0].asString(), "ST4000VX007-2DT166 (SN: ZDH1A2B3)");

  // "Full" raises the first alarm, "full" is the same state in other letters and adds none,
  // "Normal" rearms the disk, and the last "Full" raises the second. The serial is now in lower
  // case, yet the alarms carry the name from the first list, so the disk is matched without regard
  // to case.
  for (const char* status : {"Full", "full", "Normal", "Full"})
    r.Report(kReportStorage, DiskList({Disk(1, "zdh1a2b3", status), Disk(2, "WD-9", "Normal")}));
  auto alarms = r.LinesUntilRequestedReport("diskalarm", from);
  ASSERT_EQ(alarms.size(), 2u);
  for (const Json::Value& alarm : alarms) {
    EXPECT_EQ(alarm["kind"].asInt(), 1);
    EXPECT_EQ(Text(alarm, "disk"), "ST4000VX007-2DT166 (SN: ZDH1A2B3)");
  }
}

TEST(RaysharpReports, DiskAlarmsDoNotReachAVersionFiveStation) {
  ReportedLink r;
  ASSERT_TRUE(r.Start("5"));
  size_t from = r.at;
  r.Report(kReportStorage, DiskList({Disk(1, "A", "Normal")}));
  r.Report(kReportStorage, DiskList({Disk(1, "A", "HddError")}));
  // The answer to the request queues behind any alarm, so an empty result means that none was
  // sent, not that one is still on its way.
  EXPECT_TRUE(r.LinesUntilRequestedReport("diskalarm", from).empty());
}

TEST(RaysharpReports, SizesInMiBBecomeWholeGiBAndARequestGetsTheStorageReport) {
  ReportedLink r;
  ASSERT_TRUE(r.Start());
  // Fractions of a GiB are cut off, not rounded: 1000000 / 1024 is 976.56 and becomes 976, and
  // 2047 / 1024 is just under 2 and becomes 1.
  r.Report(kReportStorage, DiskList({Disk(1, "A", "Normal", 1000000, 2047)}));
  ASSERT_TRUE(r.Next("storage_info"));
  r.station.Command("diskreport");
  auto summary = r.Next("diskreport");
  ASSERT_TRUE(summary);
  EXPECT_TRUE((*summary)["requested"].asBool());
  EXPECT_EQ((*summary)["total_bytes"].asUInt64(), 976ull << 30);
  EXPECT_EQ((*summary)["free_bytes"].asUInt64(), 1ull << 30);
  auto report = r.Next("storage_report");
  ASSERT_TRUE(report);
  ASSERT_EQ((*report)["groups"][0]["disks"].size(), 1u);
  EXPECT_EQ((*report)["groups"][0]["disks"][0]["total_bytes"].asUInt64(), 976ull << 30);
}

// A disk the recorder lists without a usable size is a disk of size 0: it is described, counts
// as reported, and the station link stays up list after list.
TEST(RaysharpReports, ADiskWithoutASizeIsADiskOfSizeZeroAndKeepsTheLinkUp) {
  ReportedLink r;
  ASSERT_TRUE(r.Start());
  size_t from = r.at;
  // The second disk first has no size fields at all, then a text and a negative number in their
  // place; both must count as size 0.
  const std::string unsized[] = {
      R"({"id":2,"serial_no":"B","model":"WDC WD20PURZ","status":"Normal"})",
      R"({"id":2,"serial_no":"B","model":"WDC WD20PURZ","total_size":"2TB","free_size":-1,"status":"Normal"})",
  };
  for (const std::string& second : unsized) {
    SCOPED_TRACE(second);
    r.Report(kReportStorage, DiskList({Disk(1, "A", "Normal", 2048, 1024), second}));
    auto info = r.Next("storage_info");
    ASSERT_TRUE(info);
    ASSERT_EQ((*info)["groups"][0]["disks"].size(), 2u);
    EXPECT_EQ((*info)["groups"][0]["disks"][1].asString(), "WDC WD20PURZ (SN: B)");
    // The same list again must match the disks already known. If the disk of size 0 did not count
    // as present, it would look like one that disappeared, and the link would drop.
    for (int again = 0; again < 3; ++again)
      r.Report(kReportStorage, DiskList({Disk(1, "A", "Normal", 2048, 1024), second}));
    // The returned lines are not needed; the call sends the request whose storage_report is read
    // next and moves `at` up to its answer.
    r.LinesUntilRequestedReport("diskalarm", r.at);
    auto report = r.Next("storage_report");
    ASSERT_TRUE(report);
    ASSERT_EQ((*report)["groups"][0]["disks"].size(), 2u);
    EXPECT_EQ((*report)["groups"][0]["disks"][0]["total_bytes"].asUInt64(), 2ull << 30);
    EXPECT_EQ((*report)["groups"][0]["disks"][1]["total_bytes"].asUInt64(), 0u);
    // Described afresh for the next case, as after a reconnection.
    r.link->State().DropStationConnection("the test describes the disks afresh");
    // Waiting for the new login keeps the next case's list from reaching the link while it is
    // still disconnected.
    ASSERT_TRUE(r.Next("login", 10s));
  }
  auto lines = r.station.Lines();
  size_t drops = 0;
  for (size_t i = from; i < lines.size(); ++i) drops += IsType(lines[i], "disconnect");
  // One drop for each of the two cases; a third would mean that a list had brought the link down.
  EXPECT_EQ(drops, 2u) << "only the test's own drops";
}

TEST(RaysharpReports, NoDisksAtAllIsOneAlarmWithoutAName) {
  ReportedLink r;
  ASSERT_TRUE(r.Start());
  size_t from = r.at;
  r.Report(kReportStorage, DiskList({}));
  // The second empty list shows that the alarm marks the change to having no disks and is not
  // repeated with each report.
  r.Report(kReportStorage, DiskList({}));
  auto alarms = r.LinesUntilRequestedReport("diskalarm", from);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0]["kind"].asInt(), 3);
  EXPECT_EQ(Text(alarms[0], "disk"), "");
}

TEST(RaysharpReports, ADiskThatDisappearsIsMissingAndTheStationLinkIsRenewed) {
  ReportedLink r;
  ASSERT_TRUE(r.Start());
  r.Report(kReportStorage, DiskList({Disk(1, "A", "Normal"), Disk(2, "B", "Normal")}));
  ASSERT_TRUE(r.Next("storage_info"));
  // Disk B is gone from this list, which makes the link drop the station connection and log in
  // again. The alarm for it is looked for only after the new registration.
  r.Report(kReportStorage, DiskList({Disk(1, "A", "Normal")}));
  ASSERT_TRUE(r.Next("disconnect", 10s));
  ASSERT_TRUE(r.Next("login", 15s));

  // The recorder reports itself again after the reconnection: the link registers, the queued
  // alarm goes out, and the next list describes the storage afresh.
  r.Report(kReportDeviceInfo, kDeviceInfo);
  r.Report(kReportChannelList, kChannels);
  ASSERT_TRUE(r.Next("deviceinfo"));
  auto alarm = r.Next("diskalarm");
  ASSERT_TRUE(alarm);
  EXPECT_EQ((*alarm)["kind"].asInt(), 3);
  EXPECT_EQ(Text(*alarm, "disk"), "ST4000VX007-2DT166 (SN: B)");
  // The new description holds disk A alone, so B is forgotten and not reported missing a second
  // time.
  r.Report(kReportStorage, DiskList({Disk(1, "A", "Normal")}));
  auto info = r.Next("storage_info");
  ASSERT_TRUE(info);
  ASSERT_EQ((*info)["groups"][0]["disks"].size(), 1u);
  EXPECT_EQ((*info)["groups"][0]["disks"][0].asString(), "ST4000VX007-2DT166 (SN: A)");
}

// Whatever dropped the connection, a link that has a device description registers again as
// soon as it is logged in; what the recorder raised meanwhile is in its first status block.
TEST(RaysharpReports, AReconnectedLinkRegistersAgainWithTheAlarmsRaisedWhileAway) {
  ReportedLink r;
  ASSERT_TRUE(r.Start());
  // Moves past the first status block, so that the one read after the reconnection cannot be
  // mistaken for it.
  ASSERT_TRUE(r.Next("status"));
  // Taken before the command, so that the wait below accepts only a post made after it and not one
  // left from the start.
  size_t posts = r.harness.PostCount();
  r.station.Command("reconnect");
  // The alarm must be fed after the link has noticed the loss; earlier, it could still go out on
  // the old connection.
  ASSERT_TRUE(r.harness.WaitForPost(UM_LINKSTATE, 0, 5s, posts));
  r.Report(kReportAlarms,
           R"({"result":"success","data":{"alarm_list":[{"channel_alarm":[)"
           R"({"channel":"CH1","motion_alarm":true,"camera_connect_status":{"connect_status":"Online"}}]}]}})");

  auto login = r.Next("login", 10s);
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["result"].asInt(), 0);
  auto device = r.Next("deviceinfo");
  ASSERT_TRUE(device);
  EXPECT_EQ((*device)["channels"].size(), 2u);
  auto first = r.Next("status");
  ASSERT_TRUE(first);
  EXPECT_EQ(Channels((*first)["alarm"]), std::vector<int>{1});
  // CH2's video loss comes from the channel list fed before the reconnection; the alarm report
  // does not mention it, so the link has kept it.
  EXPECT_EQ(Channels((*first)["video_loss"]), std::vector<int>{2});
  EXPECT_TRUE(r.link->IsRegistered());
}

TEST(RaysharpReports, BadReplyTextsChangeNothingAndBreakNothing) {
  ReportedLink r;
  ASSERT_TRUE(r.Start());
  // Each text goes in under each report code, 9 x 7 = 63 calls, so a text also meets handlers it
  // was not written for. The texts range from broken JSON to valid JSON with values of the wrong
  // type and a channel, CH99, that the device does not have.
  const char* bad[] = {
      "", "not json", "{", R"({"result":"success"})", R"({"data":[]})",
      R"({"data":{"channel_num":"x","channel_param":{"items":[{"channel":7}]}}})",
      R"({"data":{"alarm_list":[{"channel_alarm":[{"channel":"CH99","motion_alarm":true}]}]}})",
      R"({"data":{"alarm_list":[{"channel_alarm":[{"channel":"CH1","motion_alarm":"yes","camera_connect_status":5}]}]}})",
      R"({"data":{"disk_info":[{"status":7},{"total_size":"big"}]}})",
  };
  for (const char* text : bad) {
    for (int code : std::initializer_list<int>{kReportDeviceInfo, kReportChannelList, kReportStorage,
                                               kReportAlarms, 6, 8, 42})
      r.Report(code, text);
  }
  r.link->OnReport(kReportAlarms, "127.0.0.1", &r.recorder, nullptr, nullptr);
  // Address and port equal the recorder's; only the client object and its type differ, so the
  // address alone must not be enough for a report to be accepted.
  CLogClient stranger{platform::GUID{}, "127.0.0.1", 80, "", "", 0};
  r.link->OnReport(kReportAlarms, "127.0.0.1", &stranger,
                   R"({"data":{"alarm_list":[{"channel_alarm":[{"channel":"CH1","motion_alarm":true,"videoloss":false}]}]}})",
                   nullptr);

  // Still working: a real alarm gets through, and the stranger's did not.
  r.Report(kReportAlarms,
           R"({"result":"success","data":{"alarm_list":[{"channel_alarm":[)"
           R"({"channel":"CH2","motion_alarm":true,"camera_connect_status":{"connect_status":"Online"}}]}]}})");
  // Exactly one alarmed channel is required. Had the stranger's CH1 or the "yes" given as
  // motion_alarm been taken as an alarm, this block would list two channels and the wait would
  // fail.
  auto status = r.station.WaitFor(
      [](const Json::Value& l) { return IsType(l, "status") && l["alarm"].size() == 1; }, 5s, r.at);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["alarm"][0].asInt(), 2);
}

}  // namespace
