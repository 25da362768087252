/*
 * Makes logins fail against a real station process and checks the note the link shows, the window
 * messages it posts and its return to the reconnect loop. Each round first records how many posts
 * or station lines exist, then acts, then searches from that mark, so that results of an earlier
 * round cannot satisfy a later one. UM_LINKNOTE with lParam 1 is awaited before the note is read,
 * and UM_LINKSTATE with lParam 0 tells that the link is down.
 */
#include <gtest/gtest.h>

#include "bridge/support/window_messages.h"
#include "tests/bridge_link/link_harness.h"

namespace {

using namespace linktest;

// A first connection that fails leaves its note and starts the reconnect loop.
TEST(LinkNotes, FailedFirstLoginsShowTheirNotes) {
  LinkHarness harness;
  station::StationProcess station;
  ASSERT_TRUE(harness.StartStation(station));

  struct Case {
    const char* name;
    std::vector<std::string> commands;
    std::string user;
    std::string password;
    std::string note;
  };
  const std::string kCannot = "Can't connect to Zonal Event Link!";
  // One station serves all the cases and keeps its settings between them, so their order matters.
  // "login-result auto" undoes the refusal left by the case before, and "hello-status 0" undoes
  // the hello refusal; the case with result 9 relies on that second reset.
  std::vector<Case> cases = {
      {"wrong password", {}, "alice", "wrong", "(ID or password error)"},
      {"unknown user", {}, "mallory", "secret", "(ID or password error)"},
      {"disabled account", {}, "bob", "hunter2", "(Account is Disabled)"},
      {"version refused at login", {"login-result 1"}, "alice", "secret", "(The version doesn't match)"},
      {"version refused at hello", {"login-result auto", "hello-status 1"}, "alice", "secret",
       "(The version doesn't match)"},
      {"station result 4", {"hello-status 0", "login-result 4"}, "alice", "secret", kCannot},
      {"unexpected station result", {"login-result 9"}, "alice", "secret", kCannot},
      {"hello status 2", {"login-result auto", "hello-status 2"}, "alice", "secret", kCannot},
  };
  uint32_t row = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& command : c.commands) {
      // The station takes its settings from standard input: wait until it has this one, or
      // the link may say hello before it.
      size_t mark = station.LineCount();
      station.Command(command);
      ASSERT_TRUE(station.WaitForType("command", 5s, mark)) << command;
    }
    size_t posts = harness.PostCount();
    auto link = harness.StartLink(station.Port(), c.user, c.password, row);
    ASSERT_TRUE(link);
    auto note = harness.WaitForPost(UM_LINKNOTE, 1, 15s, posts);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->wParam, row);
    EXPECT_EQ(link->StatusNote(), c.note);
    // Searched from the same mark as the note, so the test does not depend on which of the two is
    // posted first.
    auto down = harness.WaitForPost(UM_LINKSTATE, 0, 5s, posts);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->wParam, row);
    // Ends this link's reconnect loop before the next case changes the station's settings.
    link.reset();
    ++row;
  }
}

// A hello reply whose key length disagrees with the message, or that carries no key, fails
// the login without sending it.
TEST(LinkNotes, BrokenHelloRepliesFailWithoutLoggingIn) {
  LinkHarness harness;
  station::StationProcess station;
  // A silent station does not answer the hello itself, so the raw bytes sent below are the only
  // reply the link gets.
  ASSERT_TRUE(harness.StartStation(station, {"--silent"}));
  // The fifth group is the key length, low byte first: 64000000 is 100. In the last reply the
  // length of 4 matches its four bytes, so just the key's content is wrong.
  const std::vector<std::string> replies = {
      "raw 0E000000 08000000 00000000 00000000 64000000 01020304",  // announces 100 bytes, holds 4
      "raw 0E000000 08000000 00000000 00000000 00000000",           // no key at all
      "raw 0E000000 08000000 00000000 00000000 04000000 01020304",  // a key that is not a key
  };
  uint32_t row = 1;
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    size_t posts = harness.PostCount();
    size_t lines = station.LineCount();
    auto link = harness.StartLink(station.Port(), "alice", "secret", row++);
    ASSERT_TRUE(link);
    ASSERT_TRUE(station.WaitForType("hello", 5s, lines));
    // This has to reach the link within the 2000 ms hello wait; after that a silent station would
    // be sent the plain login, and the check for no login would fail.
    station.Command(reply);
    ASSERT_TRUE(harness.WaitForPost(UM_LINKNOTE, 1, 5s, posts));
    EXPECT_EQ(link->StatusNote(), "Can't connect to Zonal Event Link!");
    EXPECT_FALSE(station.WaitForType("login", 200ms, lines));
    link.reset();
  }
}

TEST(LinkNotes, StationDownShowsTheNoteAndConnectsOnceItIsUp) {
  LinkHarness harness;
  uint16_t port = LinkHarness::ClosedPort();
  auto link = harness.StartLink(port);
  ASSERT_TRUE(link);
  ASSERT_TRUE(harness.WaitForPost(UM_LINKNOTE, 1, 5s));
  EXPECT_EQ(link->StatusNote(), "Can't connect to Zonal Event Link!");
  size_t first = 0;
  auto down = harness.WaitForPost(UM_LINKSTATE, 0, 5s, 0, &first);
  ASSERT_TRUE(down);
  // Starting one past the first match keeps the same post from being found twice. The second one
  // shows that another attempt was made and failed.
  auto again = harness.WaitForPost(UM_LINKSTATE, 0, 8s, first + 1);
  ASSERT_TRUE(again);
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(again->at - down->at).count();
  // With a pause of 1000 ms the gap may be 900 to 3000 ms; the slack above covers the failed
  // attempt itself and a busy machine.
  EXPECT_GE(gap, harness.m_timings.reconnectPauseMs - 100);
  EXPECT_LE(gap, harness.m_timings.reconnectPauseMs + 2000);

  station::StationProcess station;
  // Takes over the port the link has been trying. The link is not restarted, so a login here
  // proves that its loop was still running.
  ASSERT_TRUE(harness.StartStation(station, {"--port", std::to_string(port)}));
  auto login = station.WaitForType("login", 10s);
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["result"].asInt(), 0);
}

}  // namespace
