// The "recorder → listener → link → station" chain with real processes on loopback: what the
// station sees of Uniview-family recorders, whose alarms are pushed to the bridge.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/support/window_messages.h"
#include "tests/bridge_link/uniview_chain.h"

namespace {

using namespace linktest;

bool IsType(const Json::Value& l, const char* type) { return Text(l, "type") == type; }

TEST(UniviewChain, RegistersTheRecorderAndCarriesEveryKindOfAlarm) {
  UniviewChain c;
  ASSERT_TRUE(c.Start(1));
  // The simulator's recorder: Gate and Yard online, Dock offline with its video lost, the
  // fourth slot unused.
  auto device = c.legs[0]->station.Lines()[c.legs[0]->at];
  EXPECT_EQ(device["channel_count"].asUInt(), 4u);
  EXPECT_EQ(device["http_port"].asUInt(), c.recorders->Recorders()[0].port);
  std::vector<std::pair<unsigned, std::string>> channels;
  for (const Json::Value& ch : device["channels"]) channels.emplace_back(ch["index"].asUInt(), ch["name"].asString());
  EXPECT_EQ(channels, (std::vector<std::pair<unsigned, std::string>>{{0, "Gate"}, {1, "Yard"}}));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({}, {3})));
  EXPECT_EQ(c.legs[0]->link->StatusNote(), "NVR-Sim []");

  // The storage: two disks, the empty bay left out.
  auto storage = c.Next(0, "storage_info");
  ASSERT_TRUE(storage);
  ASSERT_EQ((*storage)["groups"][0]["disks"].size(), 2u);
  EXPECT_EQ((*storage)["groups"][0]["disks"][0].asString(), "1");
  EXPECT_EQ((*storage)["groups"][0]["disks"][1].asString(), "2");

  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 2));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({2}, {3})));
  ASSERT_TRUE(c.Push(0, "MotionAlarmOff", 2));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({}, {3})));
  // A short alarm, on and off at once, is still seen set and then cleared.
  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 1));
  ASSERT_TRUE(c.Push(0, "MotionAlarmOff", 1));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({1}, {3})));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({}, {3})));

  ASSERT_TRUE(c.Push(0, "VideoLossAlarmOn", 1));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({}, {1, 3})));
  ASSERT_TRUE(c.Push(0, "VideoLossAlarmOff", 1));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({}, {3})));

  ASSERT_TRUE(c.Push(0, "MaskImageAlarmOn", 2));
  auto tamper = c.Next(0, "event");
  ASSERT_TRUE(tamper);
  EXPECT_EQ((*tamper)["subtype"].asInt(), 12);
  EXPECT_EQ((*tamper)["channel"].asInt(), 2);

  ASSERT_TRUE(c.Push(0, "DiskOffline", 2));
  auto alarm = c.Next(0, "diskalarm");
  ASSERT_TRUE(alarm);
  EXPECT_EQ((*alarm)["kind"].asInt(), 3);
  EXPECT_EQ(Text(*alarm, "disk"), "2");
}

// What real recorders do differently (older storage document, pushes in other forms, a broken
// subscription answer, statuses that mean little) changes nothing the station sees.
TEST(UniviewChain, TheRecordersQuirksChangeNothingAtTheStation) {
  const std::vector<std::vector<std::string>> quirks = {
      {"--old-storage", "on"},
      {"--push-form", "urlencoded"},
      {"--push-form", "json", "--push-host-header", "on"},
      {"--malformed-subscription", "on"},
      {"--odd-status", "on"},
      // Basic is answered where it cannot be read on the way: inside TLS.
      {"--auth", "basic", "--tls"},
  };
  for (const std::vector<std::string>& quirk : quirks) {
    SCOPED_TRACE(quirk[0] + " " + quirk[1]);
    UniviewChain c;
    if (std::find(quirk.begin(), quirk.end(), "--tls") != quirk.end()) c.addressScheme = "https://";
    ASSERT_TRUE(c.Start(1, quirk));
    ASSERT_TRUE(c.NextWhere(0, StatusIs({}, {3})));
    auto storage = c.Next(0, "storage_info");
    ASSERT_TRUE(storage);
    EXPECT_EQ((*storage)["groups"][0]["disks"].size(), 2u);
    ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 2));
    ASSERT_TRUE(c.NextWhere(0, StatusIs({2}, {3})));
  }
}

// Every recorder pushes to the same listener port; the sender's address picks the link.
TEST(UniviewChain, PushesReachOnlyTheLinkOfTheirRecorder) {
  UniviewChain c;
  ASSERT_TRUE(c.Start(2));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({}, {3})));
  ASSERT_TRUE(c.NextWhere(1, StatusIs({}, {3})));
  ASSERT_TRUE(c.Push(1, "MotionAlarmOn", 1));
  ASSERT_TRUE(c.NextWhere(1, StatusIs({1}, {3})));
  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 2));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({2}, {3})));
  // Link 0 never saw recorder 1's alarm.
  for (const Json::Value& line : c.legs[0]->station.Lines())
    EXPECT_FALSE(IsType(line, "status") && Channels(line, "alarm") == std::vector<int>{1});
}

// A recorder that reboots forgets its subscriptions: the client subscribes again and the
// recorder's alarms reach the station again, without the station link noticing.
TEST(UniviewChain, ARecorderRebootEndsNoAlarms) {
  UniviewChain c;
  ASSERT_TRUE(c.Start(1));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({}, {3})));
  ASSERT_TRUE(c.Reboot(0, 1));
  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 1));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({1}, {3})));
  for (const Json::Value& line : c.legs[0]->station.Lines()) EXPECT_FALSE(IsType(line, "disconnect"));
}

// The station asks the link to reconnect; an alarm raised while the link is away is in the
// first status block after it is back, and the recorder's session went on meanwhile.
TEST(UniviewChain, AnAlarmRaisedWhileTheStationLinkWasAwayArrivesWithItsReturn) {
  UniviewChain c;
  ASSERT_TRUE(c.Start(1));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({}, {3})));
  int devices = c.recorders->Count(0, "device");
  size_t posts = c.harness.PostCount();
  c.legs[0]->station.Command("reconnect");
  ASSERT_TRUE(c.harness.WaitForPost(UM_LINKSTATE, 0, 5s, posts));
  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 2));
  ASSERT_TRUE(c.Next(0, "login"));
  ASSERT_TRUE(c.Next(0, "deviceinfo"));
  auto first = c.Next(0, "status");
  ASSERT_TRUE(first);
  EXPECT_EQ(Channels(*first, "alarm"), std::vector<int>{2});
  EXPECT_EQ(c.recorders->Count(0, "device"), devices);
}

// The station closes the connection: the recorder's session goes on (its subscription kept,
// nothing read again), and the link registers the device it knows as soon as it is back.
TEST(UniviewChain, AStationThatDropsTheLinkLeavesTheRecorderSessionRunning) {
  UniviewChain c;
  ASSERT_TRUE(c.Start(1));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({}, {3})));
  ASSERT_TRUE(c.Next(0, "storage_info"));
  const int devices = c.recorders->Count(0, "device");
  const int subscriptions = c.recorders->Count(0, "subscribe");
  c.legs[0]->station.Command("drop");
  ASSERT_TRUE(c.Next(0, "login"));
  ASSERT_TRUE(c.Next(0, "deviceinfo"));
  ASSERT_TRUE(c.Next(0, "storage_info"));
  ASSERT_TRUE(c.Push(0, "MotionAlarmOn", 1));
  ASSERT_TRUE(c.NextWhere(0, StatusIs({1}, {3})));
  EXPECT_EQ(c.recorders->Count(0, "unsubscribe"), 0);
  EXPECT_EQ(c.recorders->Count(0, "device"), devices);
  EXPECT_EQ(c.recorders->Count(0, "subscribe"), subscriptions);
}

}  // namespace
