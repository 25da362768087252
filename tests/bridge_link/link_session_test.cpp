#include <gtest/gtest.h>

#include "bridge/support/window_messages.h"
#include "platform/guid.h"
#include "tests/bridge_link/link_harness.h"

namespace {

using namespace linktest;

bool IsOwnKeepalive(const Json::Value& line) { return Text(line, "type") == "keepalive" && !line.isMember("echo"); }

// Station-side arrival times (ms) of the link's next `count` keepalives after line `from`.
std::vector<int64_t> KeepaliveTimes(station::StationProcess& station, size_t from, int count) {
  std::vector<int64_t> times;
  size_t at = from;
  for (int i = 0; i < count; ++i) {
    auto line = station.WaitFor(IsOwnKeepalive, 10s, at, &at);
    if (!line) break;
    times.push_back((*line)["ts_ms"].asInt64());
    ++at;
  }
  return times;
}

TEST(LinkSession, EncryptedLoginServerListKeepalivesEchoesAndLogout) {
  LinkHarness harness;
  station::StationProcess station;
  ASSERT_TRUE(harness.StartStation(station));
  auto link = harness.StartLink(station.Port());
  ASSERT_TRUE(link);

  size_t at = 0;
  auto hello = station.WaitForType("hello", 10s, 0, &at);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["a"].asUInt(), 9u);
  EXPECT_EQ((*hello)["b"].asUInt(), 3u);
  EXPECT_EQ((*hello)["c"].asUInt(), 1u);
  auto login = station.WaitForType("login", 10s, at, &at);
  ASSERT_TRUE(login);
  EXPECT_EQ(Text(*login, "form"), "encrypted");
  EXPECT_EQ((*login)["ciphertext_length"].asUInt(), 384u);
  EXPECT_EQ(Text(*login, "user"), "alice");
  EXPECT_EQ(Text(*login, "guid"), platform::GuidText(link->LinkGuid()));
  EXPECT_EQ((*login)["password_field_length"].asUInt(), 12u);
  EXPECT_EQ((*login)["result"].asInt(), 0);
  ASSERT_TRUE(station.WaitForType("serverlist_request", 5s, at, &at));
  EXPECT_EQ(link->StationVersion(), 8u);

  // Version 8: a keepalive every longer interval while not registered, sent at the first wait
  // time-out after it.
  const LinkTimings& t = harness.m_timings;
  std::vector<int64_t> times = KeepaliveTimes(station, at, 3);
  ASSERT_EQ(times.size(), 3u);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], t.keepaliveV3Ms - 80) << i;
    EXPECT_LE(times[i] - times[i - 1], t.keepaliveV3Ms + t.loggedInWaitMs + 400) << i;
  }

  // The station's keepalive comes back; an unknown code is answered as unsupported.
  size_t mark = station.LineCount();
  station.Command("keepalive");
  auto echo = station.WaitFor([](const Json::Value& l) { return l.isMember("echo"); }, 5s, mark);
  ASSERT_TRUE(echo);
  EXPECT_GT((*echo)["rtt_us"].asDouble(), 0.0);
  station.Command("raw 07 01 02");
  auto unsupported = station.WaitForType("unsupported", 5s, mark);
  ASSERT_TRUE(unsupported);
  EXPECT_EQ((*unsupported)["code"].asInt(), 7);
  // A login reply too short to read, and codes that are ignored, get no answer.
  mark = station.LineCount();
  station.Command("raw 01 00 00 00");
  station.Command("raw 0B");
  station.Command("raw 15 01");
  station.Command("raw 15 00");
  station.Command("raw 08");
  auto next = station.WaitForType("unsupported", 5s, mark);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["code"].asInt(), 8);
  for (const Json::Value& line : station.Lines()) {
    if (Text(line, "type") == "unsupported") {
      EXPECT_NE(line["code"].asInt(), 11);
    }
    EXPECT_NE(Text(line, "type"), "storage_info");
  }

  mark = station.LineCount();
  link->RequestStop();
  ASSERT_TRUE(station.WaitForType("logout", 5s, mark, &at));
  ASSERT_TRUE(station.WaitForType("disconnect", 5s, at));
  link.reset();
}

// The window hands a stopped link to its destroyer at once, which may signal the stop before
// the link thread has seen the disconnect request: the station still gets the logout.
TEST(LinkSession, DestroyedRightAfterTheStopRequestTheLinkStillLogsOut) {
  LinkHarness harness;
  station::StationProcess station;
  ASSERT_TRUE(harness.StartStation(station));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    size_t at = station.LineCount();
    auto link = harness.StartLink(station.Port());
    ASSERT_TRUE(link);
    ASSERT_TRUE(station.WaitForType("serverlist_request", 10s, at, &at));
    link->RequestStop();
    link.reset();
    EXPECT_TRUE(station.WaitForType("logout", 5s, at, &at));
    EXPECT_TRUE(station.WaitForType("disconnect", 5s, at));
  }
}

TEST(LinkSession, OlderStationGetsKeepalivesAtTheShorterInterval) {
  LinkHarness harness;
  station::StationProcess station;
  ASSERT_TRUE(harness.StartStation(station, {"--protocol-version", "2"}));
  auto link = harness.StartLink(station.Port());
  ASSERT_TRUE(link);
  size_t at = 0;
  ASSERT_TRUE(station.WaitForType("serverlist_request", 10s, 0, &at));
  const LinkTimings& t = harness.m_timings;
  std::vector<int64_t> times = KeepaliveTimes(station, at, 4);
  ASSERT_EQ(times.size(), 4u);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], t.keepaliveMs - 80) << i;
    EXPECT_LE(times[i] - times[i - 1], t.keepaliveMs + t.loggedInWaitMs + 400) << i;
  }
  EXPECT_EQ(link->StationVersion(), 2u);
}

}  // namespace
