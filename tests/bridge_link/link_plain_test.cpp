#include <gtest/gtest.h>

#include "platform/guid.h"
#include "tests/bridge_link/link_harness.h"

namespace {

using namespace linktest;

TEST(LinkPlainLogin, SilentStationGetsThePlainLoginAfterTheHelloWait) {
  LinkHarness harness;
  station::StationProcess station;
  ASSERT_TRUE(harness.StartStation(station, {"--silent"}));
  auto link = harness.StartLink(station.Port(), "alice", "secret");
  ASSERT_TRUE(link);
  size_t at = 0;
  auto hello = station.WaitForType("hello", 5s, 0, &at);
  ASSERT_TRUE(hello);
  auto login = station.WaitForType("login", 15s, at, &at);
  ASSERT_TRUE(login);
  EXPECT_GE((*login)["ts_ms"].asInt64() - (*hello)["ts_ms"].asInt64(),
            harness.m_timings.helloWaitMs - 100);
  EXPECT_EQ(Text(*login, "form"), "plain");
  EXPECT_EQ(Text(*login, "user"), "alice");
  EXPECT_EQ(Text(*login, "guid"), platform::GuidText(link->LinkGuid()));
  EXPECT_EQ((*login)["result"].asInt(), 0);
  ASSERT_TRUE(station.WaitForType("serverlist_request", 5s, at));
  // No hello reply, no version: keepalives at the shorter interval.
  EXPECT_EQ(link->StationVersion(), 0u);
}

// A hello reply with status 3 is ignored: the link waits out the hello wait and logs in plain.
TEST(LinkPlainLogin, HelloStatusThreeIsIgnored) {
  LinkHarness harness;
  station::StationProcess station;
  ASSERT_TRUE(harness.StartStation(station, {"--hello-status", "3"}));
  auto link = harness.StartLink(station.Port(), "alice", "secret");
  ASSERT_TRUE(link);
  auto hello = station.WaitForType("hello", 5s);
  ASSERT_TRUE(hello);
  auto login = station.WaitForType("login", 15s);
  ASSERT_TRUE(login);
  EXPECT_GE((*login)["ts_ms"].asInt64() - (*hello)["ts_ms"].asInt64(),
            harness.m_timings.helloWaitMs - 100);
  EXPECT_EQ(Text(*login, "form"), "plain");
  EXPECT_EQ((*login)["result"].asInt(), 0);
}

}  // namespace
