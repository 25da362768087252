// Chain cases that wait for the recorder client's own periods (the periodic disk query, the
// login retry after a lost recorder); a separate entry so that they run beside the others.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/bridge_link/raysharp_chain.h"

namespace {

using namespace linktest;

TEST(RaysharpChainSlow, ADiskThatDisappearsIsMissingAndTheStorageIsDescribedAfresh) {
  RaysharpChain c;
  ASSERT_TRUE(c.Start({"--hold", "2"}, "", {"--protocol-version", "8"}));
  auto info = c.Next("storage_info");
  ASSERT_TRUE(info);
  ASSERT_EQ((*info)["groups"][0]["disks"].size(), 2u);

  Json::Value one;
  Json::Value disk;
  disk["id"] = 1;
  disk["serial_no"] = "ZDH1A2B3";
  disk["model"] = "ST4000VX007-2DT166      ";
  disk["total_size"] = 3815447;
  disk["free_size"] = 1203344;
  disk["status"] = "Normal";
  one["disks"].append(disk);
  size_t changed = c.at;
  ASSERT_TRUE(c.Control("disks", one));

  // The next periodic disk query finds one disk missing: an alarm (sent
  // before or after the reconnection), the station link dropped and back, and the recorder
  // logged in again and reporting afresh.
  auto alarm = c.station.WaitForType("diskalarm", 60s, changed);
  ASSERT_TRUE(alarm);
  EXPECT_EQ((*alarm)["kind"].asInt(), 3);
  EXPECT_EQ(Text(*alarm, "disk"), "WDC WD20PURZ-85GU6Y0 (SN: WD-WX12A3456789)");
  size_t dropped = 0;
  ASSERT_TRUE(c.station.WaitForType("disconnect", 20s, changed, &dropped));
  size_t reconnected = 0;
  ASSERT_TRUE(c.station.WaitForType("login", 20s, dropped, &reconnected));
  auto fresh = c.station.WaitForType("storage_info", 30s, reconnected);
  ASSERT_TRUE(fresh);
  ASSERT_EQ((*fresh)["groups"][0]["disks"].size(), 1u);
  EXPECT_EQ((*fresh)["groups"][0]["disks"][0].asString(), "ST4000VX007-2DT166 (SN: ZDH1A2B3)");
}

TEST(RaysharpChainSlow, AnUnpluggedRecorderDropsTheStationLinkAndIsLoggedInAgainWhenBack) {
  RaysharpChain c;
  ASSERT_TRUE(c.Start({"--hold", "1"}, "", {"--protocol-version", "8"}));
  size_t logins = c.recorder->Count("login-ok");
  ASSERT_TRUE(c.Control("offline"));
  // The next heartbeat fails: recorder lost, the station sees the link drop.
  ASSERT_TRUE(c.Next("disconnect", 15s));
  ASSERT_TRUE(c.Next("login", 20s));
  ASSERT_TRUE(c.Control("online"));
  ASSERT_TRUE(c.recorder->WaitForCount("login-ok", static_cast<int>(logins) + 1, 30));
  // Registered again with the next device report.
  ASSERT_TRUE(c.Next("deviceinfo", 20s));
}

// A channel whose video came back while the recorder was away is reported again by nothing
// but the channel list of the next session, which the station then sees.
TEST(RaysharpChainSlow, VideoThatCameBackWhileTheRecorderWasAwayIsShownBack) {
  RaysharpChain c;
  ASSERT_TRUE(c.Start({"--hold", "1"}, "", {"--protocol-version", "8"}));
  auto lost = [](bool with) {
    return [with](const Json::Value& l) {
      if (Text(l, "type") != "status") return false;
      std::vector<int> channels = Channels(l, "video_loss");
      return (std::find(channels.begin(), channels.end(), 1) != channels.end()) == with;
    };
  };
  Json::Value on;
  on["channel"] = "CH1";
  on["on"] = true;
  ASSERT_TRUE(c.Control("videoloss", on));
  ASSERT_TRUE(c.NextWhere(lost(true)));
  size_t logins = c.recorder->Count("login-ok");
  ASSERT_TRUE(c.Control("offline"));
  ASSERT_TRUE(c.Next("disconnect", 15s));
  Json::Value off = on;
  off["on"] = false;
  ASSERT_TRUE(c.Control("videoloss", off));
  ASSERT_TRUE(c.Control("online"));
  ASSERT_TRUE(c.recorder->WaitForCount("login-ok", static_cast<int>(logins) + 1, 30));
  EXPECT_TRUE(c.NextWhere(lost(false), 20s));
}

}  // namespace
