#include <gtest/gtest.h>

#include "platform/guid.h"
#include "tests/bridge_link/link_harness.h"
#include "tests/support/stderr_capture.h"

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

// A station that offered its key is never sent the plain login, however late its hello reply:
// the link goes round the reconnect loop until the station answers again.
TEST(LinkPlainLogin, StationThatOfferedItsKeyNeverGetsThePlainLogin) {
  testsupport::StderrCapture trace;
  LinkHarness harness;
  harness.m_timings.helloWaitMs = 300;
  harness.m_timings.reconnectPauseMs = 200;
  station::StationProcess station;
  ASSERT_TRUE(harness.StartStation(station));
  auto link = harness.StartLink(station.Port(), "alice", "secret");
  ASSERT_TRUE(link);
  size_t at = 0;
  auto first = station.WaitForType("login", 10s, 0, &at);
  ASSERT_TRUE(first);
  EXPECT_EQ(Text(*first, "form"), "encrypted");

  // Overloaded: hellos go unanswered. Two unanswered hellos in a row are two turns of the loop.
  station.Command("silent on");
  station.Command("reconnect");
  size_t silentFrom = at + 1;
  ASSERT_TRUE(station.WaitForType("hello", 10s, silentFrom, &at));
  ASSERT_TRUE(station.WaitForType("hello", 10s, at + 1, &at));
  ASSERT_TRUE(trace.WaitForLine("did not answer the hello within 300 ms; no plain login", 5s));

  station.Command("silent off");
  auto again = station.WaitForType("login", 10s, silentFrom, &at);
  ASSERT_TRUE(again);
  EXPECT_EQ(Text(*again, "form"), "encrypted");
  EXPECT_EQ((*again)["result"].asInt(), 0);
  EXPECT_EQ(Text(*again, "guid"), platform::GuidText(link->LinkGuid()));
}

}  // namespace
