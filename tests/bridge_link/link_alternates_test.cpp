#include <gtest/gtest.h>

#include "bridge/support/window_messages.h"
#include "tests/bridge_link/link_harness.h"

namespace {

using namespace linktest;

// Main address gone: the link tries the announced alternates in list order, skipping the main
// address and an unreachable entry, and stays with the first that answers.
TEST(LinkAlternates, UnreachableMainFallsBackInListOrder) {
  LinkHarness harness;
  station::StationProcess main;
  station::StationProcess second;
  station::StationProcess third;
  ASSERT_TRUE(harness.StartStation(main));
  ASSERT_TRUE(harness.StartStation(second));
  ASSERT_TRUE(harness.StartStation(third));
  uint16_t unreachable = LinkHarness::ClosedPort();

  auto link = harness.StartLink(main.Port());
  ASSERT_TRUE(link);
  ASSERT_TRUE(main.WaitForType("serverlist_request", 10s));
  auto address = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  main.Command("serverlist " + address(main.Port()) + " " + address(unreachable) + " " + address(second.Port()) +
               " " + address(third.Port()));
  // Messages of one connection are handled in order: once the echo is back, so is the list.
  main.Command("keepalive");
  ASSERT_TRUE(main.WaitFor([](const Json::Value& l) { return l.isMember("echo"); }, 5s));
  ASSERT_EQ(link->AlternateAddresses().size(), 4u);

  main.Stop();
  auto login = second.WaitForType("login", 15s);
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["result"].asInt(), 0);
  ASSERT_TRUE(second.WaitForType("serverlist_request", 5s));
  EXPECT_FALSE(third.WaitForType("connect", 500ms));

  // An empty list clears the alternates.
  second.Command("serverlist");
  second.Command("keepalive");
  ASSERT_TRUE(second.WaitFor([](const Json::Value& l) { return l.isMember("echo"); }, 5s));
  EXPECT_TRUE(link->AlternateAddresses().empty());
}

}  // namespace
