// The "recorder → link → station" chain with real processes on loopback: what the station sees
// of a Raysharp-family recorder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "bridge/link/alarm_path_times.h"
#include "tests/bridge_link/raysharp_chain.h"
#include "tests/support/program_process.h"

namespace {

using namespace linktest;

bool IsStatus(const Json::Value& l) { return Text(l, "type") == "status"; }

Json::Value Channel(const char* channel, const char* key, const Json::Value& value) {
  Json::Value args;
  args["channel"] = channel;
  args[key] = value;
  return args;
}

TEST(RaysharpChain, RegistersConfiguredChannelsAndCarriesEveryKindOfAlarm) {
  RaysharpChain c;
  ASSERT_TRUE(c.Start({"--hold", "2"}, "", {"--protocol-version", "8"}));
  auto device = c.station.Lines()[c.at];
  EXPECT_EQ(device["channel_count"].asUInt(), 8u);
  EXPECT_EQ(device["http_port"].asUInt(), c.recorder->ApiPort());
  // The simulator's default recorder: CH4 is not configured, IP CH3/4 are empty slots.
  std::vector<std::pair<unsigned, std::string>> channels;
  for (const Json::Value& ch : device["channels"]) channels.emplace_back(ch["index"].asUInt(), ch["name"].asString());
  EXPECT_EQ(channels, (std::vector<std::pair<unsigned, std::string>>{
                          {0, "Gate"}, {1, "Yard"}, {2, "Garage"}, {4, "Lobby"}, {5, "Dock"}}));
  auto first = c.Next("status");
  ASSERT_TRUE(first);
  EXPECT_EQ(Channels(*first, "video_loss"), std::vector<int>{6});

  // Motion; both status blocks are timed from the recorder's reply to the transport.
  (void)AlarmPathTimes::Process().TakeSummary();
  ASSERT_TRUE(c.Control("motion", Channel("CH1", "on", true)));
  ASSERT_TRUE(c.NextWhere([](const Json::Value& l) { return IsStatus(l) && Channels(l, "alarm") == std::vector<int>{1}; }));
  ASSERT_TRUE(c.Control("motion", Channel("CH1", "on", false)));
  ASSERT_TRUE(c.NextWhere([](const Json::Value& l) { return IsStatus(l) && Channels(l, "alarm").empty(); }));
  // The link thread adds a block's time just after handing it over, so the station may see
  // the block first: gather the summaries until both are in.
  unsigned blocks = 0;
  double median = 0, max = 0;
  testsupport::WaitUntil(
      [&] {
        const std::string timed = AlarmPathTimes::Process().TakeSummary();
        unsigned more = 0;
        double p99 = 0;
        if (std::sscanf(timed.c_str(), "%u status blocks, median %lf ms, p99 %lf ms, max %lf ms", &more, &median,
                        &p99, &max) == 4) {
          blocks += more;
          EXPECT_GT(median, 0.0) << timed;
          EXPECT_LE(median, max) << timed;
        }
        return blocks >= 2;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(blocks, 2u);

  // A short alarm, on and off at once, is still seen set and then cleared.
  ASSERT_TRUE(c.Control("motion", Channel("CH2", "on", true)));
  ASSERT_TRUE(c.Control("motion", Channel("CH2", "on", false)));
  ASSERT_TRUE(c.NextWhere([](const Json::Value& l) { return IsStatus(l) && Channels(l, "alarm") == std::vector<int>{2}; }));
  ASSERT_TRUE(c.NextWhere([](const Json::Value& l) { return IsStatus(l) && Channels(l, "alarm").empty(); }));

  // Video loss of an analog input, and connect states of a network camera in the recorder's
  // own spelling.
  ASSERT_TRUE(c.Control("videoloss", Channel("CH1", "on", true)));
  ASSERT_TRUE(c.NextWhere([](const Json::Value& l) { return IsStatus(l) && Channels(l, "video_loss") == std::vector<int>{1, 6}; }));
  ASSERT_TRUE(c.Control("connect", Channel("IP CH1", "status", "Offline")));
  ASSERT_TRUE(c.NextWhere([](const Json::Value& l) { return IsStatus(l) && Channels(l, "video_loss") == std::vector<int>{1, 5, 6}; }));
  ASSERT_TRUE(c.Control("connect", Channel("IP CH1", "status", "Online")));
  ASSERT_TRUE(c.NextWhere([](const Json::Value& l) { return IsStatus(l) && Channels(l, "video_loss") == std::vector<int>{1, 6}; }));

  // Tamper is an event record.
  ASSERT_TRUE(c.Control("tamper", Channel("CH2", "on", true)));
  auto tamper = c.Next("event");
  ASSERT_TRUE(tamper);
  EXPECT_EQ((*tamper)["subtype"].asInt(), 12);
  EXPECT_EQ((*tamper)["channel"].asInt(), 2);
}

// The station asks the link to reconnect: the link comes back registered, with no new report
// from the recorder needed, and the recorder's next alarm reaches the station.
TEST(RaysharpChain, AfterTheStationAsksForAReconnectAlarmsStillArrive) {
  RaysharpChain c;
  ASSERT_TRUE(c.Start({"--hold", "2"}, "", {"--protocol-version", "8"}));
  size_t logins = c.recorder->Count("login-ok");
  c.station.Command("reconnect");
  ASSERT_TRUE(c.Next("disconnect"));
  ASSERT_TRUE(c.Next("login"));
  ASSERT_TRUE(c.Next("deviceinfo"));
  ASSERT_TRUE(c.Control("motion", Channel("CH2", "on", true)));
  ASSERT_TRUE(c.NextWhere([](const Json::Value& l) { return IsStatus(l) && Channels(l, "alarm") == std::vector<int>{2}; }));
  // The recorder's session went on: the link's reconnection is the station's business only.
  EXPECT_EQ(c.recorder->Count("login-ok"), static_cast<int>(logins));
}

constexpr const char* kFullDisk = R"({"disks":[
  {"id":1,"serial_no":"ZDH1A2B3","model":"ST4000VX007-2DT166      ","total_size":3815447,"free_size":0,"status":"Full"},
  {"id":2,"serial_no":"WD-WX12","model":"WDC WD20PURZ-85GU6Y0    ","total_size":1907729,"free_size":907729,"status":"Normal"}]})";

TEST(RaysharpChain, FullDiskAlarmsAVersionEightStationAndARequestGetsTheReports) {
  RaysharpChain c;
  ASSERT_TRUE(c.Start({"--hold", "2"}, kFullDisk, {"--protocol-version", "8"}));
  auto info = c.Next("storage_info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["groups"][0]["disks"].size(), 2u);
  auto alarm = c.Next("diskalarm");
  ASSERT_TRUE(alarm);
  EXPECT_EQ((*alarm)["kind"].asInt(), 1);
  EXPECT_EQ(Text(*alarm, "disk"), "ST4000VX007-2DT166 (SN: ZDH1A2B3)");

  c.station.Command("diskreport");
  auto summary = c.NextWhere([](const Json::Value& l) { return Text(l, "type") == "diskreport" && l["requested"].asBool(); });
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["total_bytes"].asUInt64(), (3726ull + 1863ull) << 30);
  auto report = c.Next("storage_report");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["groups"][0]["disks"].size(), 2u);
}

TEST(RaysharpChain, FullDiskSendsNoAlarmToAVersionFiveStation) {
  RaysharpChain c;
  ASSERT_TRUE(c.Start({"--hold", "2"}, kFullDisk, {"--protocol-version", "5"}));
  ASSERT_TRUE(c.Next("storage_info"));
  // The disk list that raises the alarm comes right before the first held event check.
  ASSERT_TRUE(c.recorder->WaitForCount("/API/Event/Check", 2, 10));
  size_t from = c.at;
  c.station.Command("diskreport");
  ASSERT_TRUE(c.NextWhere([](const Json::Value& l) { return Text(l, "type") == "diskreport" && l["requested"].asBool(); }));
  auto lines = c.station.Lines();
  for (size_t i = from; i < c.at; ++i) EXPECT_NE(Text(lines[i], "type"), "diskalarm");
}

}  // namespace
