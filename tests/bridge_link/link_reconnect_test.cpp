#include <gtest/gtest.h>

#include <cstring>

#include "bridge/support/window_messages.h"
#include "tests/bridge_link/link_harness.h"

namespace {

using namespace linktest;

// After the station drops or asks for it, the link shows itself down, pauses and logs in again
// on a new connection.
TEST(LinkReconnect, DropAndReconnectRequestBothComeBackAfterThePause) {
  LinkHarness harness;
  station::StationProcess station;
  ASSERT_TRUE(harness.StartStation(station));
  auto link = harness.StartLink(station.Port());
  ASSERT_TRUE(link);
  size_t at = 0;
  ASSERT_TRUE(station.WaitForType("serverlist_request", 10s, 0, &at));

  // A drop ends the connection at once; a reconnect request ends it when the link reconnects.
  for (const char* command : {"drop", "reconnect"}) {
    SCOPED_TRACE(command);
    size_t posts = harness.PostCount();
    size_t mark = station.LineCount();
    station.Command(command);
    auto sent = station.WaitFor([&](const Json::Value& l) { return Text(l, "command") == command; }, 5s, mark);
    ASSERT_TRUE(sent);
    auto down = harness.WaitForPost(UM_LINKSTATE, 0, 5s, posts);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->wParam, 7u);
    ASSERT_TRUE(station.WaitForType("disconnect", 8s, mark, &at));
    // The station may see the new connection before the end of the old one.
    auto back = station.WaitForType("connect", 10s, mark, &at);
    ASSERT_TRUE(back);
    int64_t pause = (*back)["ts_ms"].asInt64() - (*sent)["ts_ms"].asInt64();
    EXPECT_GE(pause, harness.m_timings.reconnectPauseMs - 100);
    EXPECT_LE(pause, harness.m_timings.reconnectPauseMs + 2000);
    auto login = station.WaitForType("login", 10s, at, &at);
    ASSERT_TRUE(login);
    EXPECT_EQ((*login)["result"].asInt(), 0);
    ASSERT_TRUE(station.WaitForType("serverlist_request", 5s, at, &at));
    // Only the one new connection: the old one's late end starts no second round.
    EXPECT_FALSE(station.WaitForType("disconnect", 1500ms, at));
  }
}

// Registers the link with a small device, so that event records flow.
bool Register(LinkHarness& harness, station::StationProcess& station, CZELLink& link, size_t& at) {
  size_t posts = harness.PostCount();
  link.State().EditDevice([](ZELDEVICE& device) {
    device.wChannelCount = 1;
    device.byConfigured[0] = 1;
  });
  link.State().ChannelListReported({});
  return station.WaitForType("deviceinfo", 5s, at, &at) &&
         harness.WaitForPost(UM_LINKSTATE, 1, 5s, posts);
}

// Keeps the link's event queue fed for `limit` or until the link shows itself down; true when
// it did.
bool FloodUntilDown(LinkHarness& harness, CZELLink& link, std::chrono::milliseconds limit) {
  size_t posts = harness.PostCount();
  platform::SYSTEMTIME now = platform::GetLocalTime();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (link.State().PendingEventRecords() < CLinkState::kMaxEventRecords / 2)
      link.State().QueueTamperEvent(0, now);
    if (harness.WaitForPost(UM_LINKSTATE, 0, 10ms, posts)) return true;
  }
  return false;
}

// A station that stops reading while its connection stays open: once nothing could be sent for
// the stall period while messages wait, the link gives the connection up and connects again.
// A station that reads, however busy, is kept.
TEST(LinkReconnect, AStationThatStopsReadingIsLeftAndConnectedAgain) {
  LinkHarness harness;
  // Longer than a checked build of the station, starved on a loaded machine, may go without
  // reading while it still reads.
  constexpr auto kStall = std::chrono::milliseconds(3000);
  harness.m_timings.stalledSendMs = static_cast<uint32_t>(kStall.count());
  station::StationProcess station;
  ASSERT_TRUE(harness.StartStation(station));
  auto link = harness.StartLink(station.Port());
  ASSERT_TRUE(link);
  size_t at = 0;
  ASSERT_TRUE(station.WaitForType("serverlist_request", 10s, 0, &at));
  ASSERT_TRUE(Register(harness, station, *link, at));

  EXPECT_FALSE(FloodUntilDown(harness, *link, 2s)) << "a reading station was left";

  station.Pause();
  auto paused = std::chrono::steady_clock::now();
  ASSERT_TRUE(FloodUntilDown(harness, *link, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - paused, kStall);
  size_t mark = station.LineCount();
  station.Resume();
  auto login = station.WaitForType("login", 10s, mark, &at);
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["result"].asInt(), 0);
  ASSERT_TRUE(station.WaitForType("deviceinfo", 5s, at));
}

}  // namespace
