// The link's trace lines name the link by its login ID and say why a connection or a login
// failed; a station that stays down is one line, its return another.
#include <gtest/gtest.h>

#include <string>

#include "bridge/config/link_record.h"
#include "bridge/link/link_trace.h"
#include "bridge/link/login_credentials.h"
#include "bridge/listener/event_server.h"
#include "bridge/support/listener_port.h"
#include "bridge/support/window_messages.h"
#include "libs/tcplane/tcplane.h"
#include "tests/bridge_link/link_harness.h"
#include "tests/support/stderr_capture.h"
#include "tools/raysharp-sim/sim_driver.h"
#include "tools/uniview-sim/sim_driver.h"

namespace {

using namespace linktest;

// In the table a connect error goes only with kLoginFailed: a non-zero one supplies the reason,
// and 0 means that the connection ended during the login. The wait shows only for kLoginNoReply,
// in seconds when it is a whole number of them: 30000 gives 30 s, while 1500 stays 1500 ms.
TEST(LinkTrace, LoginFailureReasons) {
  struct Case {
    int result;
    int connectError;
    uint32_t waitMs;
    std::string reason;
  } cases[] = {
      {zel::kLoginFailed, ECONNREFUSED, 0, "Connection refused"},
      {zel::kLoginFailed, ETIMEDOUT, 0, "Connection timed out"},
      {zel::kLoginFailed, kWsErrorHostNotFound, 0, "host not found"},
      {zel::kLoginFailed, 0, 0, "the connection ended during the login"},
      {zel::kLoginVersionRefused, 0, 0, "the station does not accept this version"},
      {zel::kLoginWrongCredentials, 0, 0, "wrong login ID or password"},
      {zel::kLoginWrongCredentials2, 0, 0, "wrong login ID or password"},
      {zel::kLoginDisabled, 0, 0, "the account is disabled"},
      {zel::kLoginNoReply, 0, 30000, "no answer to the login within 30 s"},
      {zel::kLoginNoReply, 0, 1500, "no answer to the login within 1500 ms"},
      {zel::kLoginKeyProblem, 0, 0, "the station's key cannot be used"},
      {zel::kLoginStationResult4, 0, 0, "the station refused the login (result 5)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LoginFailureReason(c.result, c.connectError, c.waitMs), c.reason) << c.result;
}

// The cases fail at different stages: no connection at all, two refusals by a running station, and
// a station that does not answer.
TEST(LinkTrace, AFailedFirstLoginIsTracedWithItsReason) {
  LinkHarness harness;
  harness.m_timings.helloWaitMs = 200;
  // The case with the paused station lasts this long, and the value appears in its expected line
  // as 500 ms.
  harness.m_timings.loginWaitMs = 500;
  station::StationProcess station;
  ASSERT_TRUE(harness.StartStation(station));
  station::StationProcess paused;
  ASSERT_TRUE(harness.StartStation(paused));
  paused.Pause();
  const uint16_t closed = LinkHarness::ClosedPort();
  auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port) + ": "; };

  struct Case {
    uint16_t port;
    const char* user;
    const char* password;
    std::string line;
  } cases[] = {
      {closed, "carol", "x", "Link carol: cannot log in at station " + at(closed) + "Connection refused"},
      {station.Port(), "alice", "wrong",
       "Link alice: cannot log in at station " + at(station.Port()) + "wrong login ID or password"},
      {station.Port(), "bob", "hunter2",
       "Link bob: cannot log in at station " + at(station.Port()) + "the account is disabled"},
      {paused.Port(), "dave", "x",
       "Link dave: cannot log in at station " + at(paused.Port()) + "no answer to the login within 500 ms"},
  };
  for (const Case& c : cases) {
    // Made before the link, so that its first failure cannot be missed, and anew for each case, so
    // that an earlier case's line does not count. The link is declared later and so destroyed
    // first, while the capture still exists.
    testsupport::StderrCapture trace;
    auto link = harness.StartLink(c.port, c.user, c.password, 1);
    ASSERT_TRUE(link);
    EXPECT_TRUE(trace.WaitForLine("[ZELBridge] " + c.line, 10s)) << c.line;
  }
  paused.Resume();
}

TEST(LinkTrace, AStationThatStaysDownIsOneLineAndItsReturnAnother) {
  LinkHarness harness;
  testsupport::StderrCapture trace;
  const uint16_t port = LinkHarness::ClosedPort();
  auto link = harness.StartLink(port, "alice", "secret", 2);
  ASSERT_TRUE(link);
  // Three attempts after the first, all refused.
  size_t from = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    size_t found = 0;
    ASSERT_TRUE(harness.WaitForPost(UM_LINKSTATE, 0, 10s, from, &found));
    // Moves the search past the post just seen; otherwise the same post would satisfy all three
    // waits.
    from = found + 1;
  }
  // The posts have shown that the attempts took place, so a single line means that the repeats
  // were kept out of the trace.
  EXPECT_EQ(trace.LinesWith("Link alice: cannot log in").size(), 1u);

  station::StationProcess station;
  // The link keeps its settings and finds the station at a later try of its own, so the station
  // has to open the very port that was closed until now.
  ASSERT_TRUE(harness.StartStation(station, {"--port", std::to_string(port)}));
  const std::string stationText = "127.0.0.1:" + std::to_string(port);
  size_t back = 0;
  ASSERT_TRUE(trace.WaitForLine("Link alice: UM_LINKSTATE 1 (logged in at station " + stationText + ")",
                                10s, 0, &back));

  station.Command("drop");
  ASSERT_TRUE(trace.WaitForLine(
      "Link alice: station connection lost: the station closed the connection; connecting again", 10s, back));
  // The line at back holds this text too, so the search begins one line later and finds only the
  // login after the drop.
  ASSERT_TRUE(trace.WaitForLine("Link alice: UM_LINKSTATE 1", 10s, back + 1));
  // The next outage is traced again.
  station.Stop();
  // The first outage's line has the same text but lies before back, so only a failure traced after
  // the station's return can match.
  ASSERT_TRUE(trace.WaitForLine("Link alice: cannot log in at station " + stationText + ": Connection refused",
                                10s, back));
}

// The recorder clients' lines name the link too, and say why the recorder was not reached.
TEST(LinkTrace, RecorderLinesNameTheLinkAndTheReason) {
  LinkHarness harness;
  SetListenerPortSetting({0, 1});
  station::StationProcess station;
  ASSERT_TRUE(harness.StartStation(station));
  std::string error;
  auto raysharp = sim::RaysharpSim::Launch({}, "", &error);
  ASSERT_TRUE(raysharp) << error;
  auto uniview = sim::UniviewSim::Launch({}, "", &error);
  ASSERT_TRUE(uniview) << error;
  const uint16_t closed = LinkHarness::ClosedPort();
  const std::string univiewAt = uniview->Recorders()[0].address + ":" + std::to_string(uniview->Recorders()[0].port);

  // Host, port and password are the recorder's. The station is the same running one in all cases,
  // so the failure looked for is on the recorder's side.
  struct Case {
    int model;
    std::string host;
    uint16_t port;
    const char* password;
    // Matched as a part of a traced line, so the last case can end at HTTP 401 and leave the rest
    // of the message open.
    std::string line;
  } cases[] = {
      {kModelRaysharp, "127.0.0.1", closed, "x",
       "Link alice, Raysharp recorder 127.0.0.1:" + std::to_string(closed) + ": login failed (Connection refused)"},
      {kModelRaysharp, "127.0.0.1", raysharp->ApiPort(), "wrong",
       "Link alice, Raysharp recorder 127.0.0.1:" + std::to_string(raysharp->ApiPort()) + ": login failed (HTTP 401)"},
      {kModelUniview, "127.0.0.1", closed, "x",
       "Link alice, Uniview recorder 127.0.0.1:" + std::to_string(closed) + ": no answer (Connection refused)"},
      {kModelUniview, uniview->Recorders()[0].address, uniview->Recorders()[0].port, "wrong",
       "Link alice, Uniview recorder " + univiewAt + ": login refused, user name or password (HTTP 401"},
  };
  for (const Case& c : cases) {
    testsupport::StderrCapture trace;
    auto link = harness.StartLink(RecorderLinkRecord(c.model, station.Port(), c.host, c.port, c.password), 3);
    ASSERT_TRUE(link);
    EXPECT_TRUE(trace.WaitForLine("[ZELBridge] " + c.line, 10s)) << c.line;
  }
  // The event server and the listener port setting are reached through free functions and belong
  // to no object here, so no destructor in this test resets them. Without these calls they could
  // carry over into tests run later in the same process.
  SetEventServerRunning(false);
  StopEventServer();
  SetListenerPortSetting({});
}

}  // namespace
