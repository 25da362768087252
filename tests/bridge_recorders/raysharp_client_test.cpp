// The Raysharp client against the recorder simulator, a real HTTP server on 127.0.0.1.
#include "bridge/recorders/raysharp_client.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bridge/recorders/json_text.h"
#include "tests/bridge_recorders/raysharp_test_support.h"
#include "tools/raysharp-sim/sim_driver.h"

namespace {

using namespace std::chrono_literals;
using rs_test::RecordingCallback;
using rs_test::TestClock;

constexpr const char* kPassword = "sim-pass-1";
constexpr const char* kHeartbeatBody =
    R"({"version":"1.0","data":{"keep_alive": true},"actionType":"create"})";

platform::GUID TestGuid() { return platform::GUID{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}}; }

class RaysharpClientTest : public ::testing::Test {
 protected:
  void Launch(std::vector<std::string> args = {"--hold", "0.3"}) {
    std::string error;
    m_sim = sim::RaysharpSim::Launch(args, "", &error);
    ASSERT_TRUE(m_sim) << error;
  }

  std::unique_ptr<CRaysharpClient> Client(std::string password = kPassword,
                                          TestClock* clock = nullptr) {
    auto client = std::make_unique<CRaysharpClient>(
        "127.0.0.1", TestGuid(), m_sim->ApiPort(), "admin", std::move(password), m_timings,
        clock ? clock->Source() : nullptr);
    client->SetCallback(&m_reports);
    return client;
  }

  // The simulator's log of requests to one path.
  std::vector<Json::Value> RequestsTo(const std::string& path) {
    std::vector<Json::Value> found;
    for (const Json::Value& r : m_sim->Requests()) {
      if (r["path"].asString() == path) found.push_back(r);
    }
    return found;
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    for (const Json::Value& r : m_sim->Requests()) paths.push_back(r["path"].asString());
    return paths;
  }

  // Started, logged in and through the first reads and disk query.
  void StartAndWaitForInfo(CRaysharpClient& client) {
    client.Start();
    ASSERT_TRUE(m_reports.WaitForCount(kReportStorage, 1));
  }

  // After a timed failure, the next logins (the simulator's counter, at `count` now) come each
  // exactly after its pause on the clock, and not a millisecond before.
  void ExpectLoginsAfter(TestClock& clock, const char* counter, int count,
                         std::initializer_list<uint32_t> pauses) {
    for (uint32_t pause : pauses) {
      clock.Advance(pause - 1);
      ASSERT_TRUE(clock.WaitForReads(2));
      EXPECT_EQ(m_sim->Count(counter), count) << "logged in again before " << pause << " ms";
      clock.Advance(1);
      ASSERT_TRUE(m_sim->WaitForCount(counter, ++count, 10));
      ASSERT_TRUE(clock.WaitForReads(2));
    }
  }

  bool Command(const char* name, Json::Value args = Json::objectValue) {
    return m_sim->Command(name, args);
  }

  std::unique_ptr<sim::RaysharpSim> m_sim;
  RecordingCallback m_reports;
  RaysharpTimings m_timings = rs_test::QuickUpkeep();
};

TEST_F(RaysharpClientTest, LogsInWithDigestAndReadsInOrderWithTheSessionHeaders) {
  Launch();
  auto client = Client();
  EXPECT_FALSE(client->IsRunning());
  EXPECT_FALSE(client->Start());  // Start reports false by design; the login runs queued
  EXPECT_TRUE(client->IsRunning());
  ASSERT_TRUE(m_reports.WaitForCount(kReportStorage, 1));
  ASSERT_TRUE(m_sim->WaitForCount("/API/Event/Check", 2, 10));

  std::vector<int> codes = m_reports.Codes();
  ASSERT_GE(codes.size(), 4u);
  EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 4),
            (std::vector<int>{kReportSessionStarting, kReportDeviceInfo, kReportChannelList,
                              kReportStorage}));
  EXPECT_TRUE(m_reports.OnlyNullRecords());
  EXPECT_TRUE(client->HasLoginRange());

  std::vector<std::string> paths = Paths();
  std::vector<std::string> expected{"/API/Login/Range",          "/API/Web/Login",
                                    "/API/Web/Login",            "/API/Login/DeviceInfo/Get",
                                    "/API/Login/ChannelInfo/Get", "/API/Event/Check",
                                    "/API/StorageConfig/Disk/Get"};
  ASSERT_GE(paths.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 7), expected);

  auto logins = RequestsTo("/API/Web/Login");
  EXPECT_EQ(logins[1]["body"].asString(), R"({"data":{"oem_type":313}})");
  auto device = RequestsTo("/API/Login/DeviceInfo/Get")[0];
  EXPECT_EQ(device["content_type"].asString(), "application/json");
  EXPECT_EQ(device["csrf"].asString().size(), 32u);
  EXPECT_EQ(device["cookie"].asString().rfind("session=", 0), 0u);

  auto checks = RequestsTo("/API/Event/Check");
  EXPECT_EQ(checks[0]["body"].asString(), "");
  EXPECT_EQ(checks[0]["content_length"].asString(), "0");
  std::string second = checks[1]["body"].asString();
  EXPECT_NE(second.find(R"("reader_id":3001,"sequence":0)"), std::string::npos) << second;
  EXPECT_EQ(checks[1]["content_length"].asString(), std::to_string(second.size()));
}

TEST_F(RaysharpClientTest, InjectedAlarmsArriveAsReportsWithTheReplyBody) {
  Launch();
  auto client = Client();
  StartAndWaitForInfo(*client);
  ASSERT_TRUE(m_sim->WaitForCount("/API/Event/Check", 2, 10));

  Json::Value on;
  on["channel"] = "CH2";
  on["on"] = true;
  ASSERT_TRUE(Command("motion", on));
  ASSERT_TRUE(m_reports.WaitForCount(kReportAlarms, 1));
  Json::Value off = on;
  off["on"] = false;
  ASSERT_TRUE(Command("motion", off));
  ASSERT_TRUE(m_reports.WaitForCount(kReportAlarms, 2));

  std::vector<bool> motion;
  for (const auto& r : m_reports.Reports()) {
    if (r.code != kReportAlarms) continue;
    Json::Value body;
    ASSERT_TRUE(recorders::ParseJson(r.body, body));
    const Json::Value& element = body["data"]["alarm_list"][0]["channel_alarm"][1];
    EXPECT_EQ(element["channel"].asString(), "CH2");
    motion.push_back(element["motion_alarm"].asBool());
  }
  EXPECT_EQ(motion, (std::vector<bool>{true, false}));
}

TEST_F(RaysharpClientTest, HeartbeatEveryFiveSecondsAndDiskQueryEveryThirty) {
  // Quick checks: the clock is read once per check.
  Launch({"--hold", "0.1"});
  TestClock clock;
  auto client = Client(kPassword, &clock);
  StartAndWaitForInfo(*client);
  // The first check finds no periodic disk query yet and queues one at once.
  ASSERT_TRUE(m_sim->WaitForCount("/API/StorageConfig/Disk/Get", 2, 10));
  ASSERT_TRUE(m_sim->WaitForCount("/API/Event/Check", 2, 10));
  ASSERT_TRUE(clock.WaitForReads(2));
  EXPECT_EQ(m_sim->Count("/API/Login/Heartbeat"), 0);

  for (int beats = 1; beats <= 6; ++beats) {
    if (beats == 1 || beats == 6) {
      clock.Advance(4999);
      ASSERT_TRUE(clock.WaitForReads(2));
      EXPECT_EQ(m_sim->Count("/API/Login/Heartbeat"), beats - 1) << "early heartbeat";
      clock.Advance(1);
    } else {
      clock.Advance(5000);
    }
    ASSERT_TRUE(m_sim->WaitForCount("/API/Login/Heartbeat", beats, 10));
    ASSERT_TRUE(clock.WaitForReads(2));
    // 30 s after the first query comes the next one, with the sixth heartbeat.
    EXPECT_EQ(m_sim->Count("/API/StorageConfig/Disk/Get"), beats < 6 ? 2 : 3) << beats;
  }
  auto beat = RequestsTo("/API/Login/Heartbeat")[0];
  EXPECT_EQ(beat["body"].asString(), kHeartbeatBody);
  EXPECT_EQ(beat["content_length"].asString(), std::to_string(std::string(kHeartbeatBody).size()));
  EXPECT_FALSE(beat["csrf"].asString().empty());
  EXPECT_EQ(m_reports.Count(kReportRecorderLost), 0);
}

TEST_F(RaysharpClientTest, UnpluggedRecorderIsReportedPerFailedHeartbeatAndLoggedInAgain) {
  Launch();
  TestClock clock;
  auto client = Client(kPassword, &clock);
  StartAndWaitForInfo(*client);

  ASSERT_TRUE(Command("offline"));
  clock.Advance(5000);
  ASSERT_TRUE(m_reports.WaitForCount(kReportRecorderLost, 1));
  EXPECT_EQ(m_reports.Reports().back().body, "");
  EXPECT_TRUE(client->IsRunning());
  ASSERT_TRUE(clock.WaitForReads(2));  // the failed login after the loss has been timed

  // Logins fail while it is away; they neither report a loss nor give up.
  clock.Advance(5000);
  ASSERT_TRUE(clock.WaitForReads(3));
  EXPECT_EQ(m_reports.Count(kReportRecorderLost), 1);

  ASSERT_TRUE(Command("online"));
  clock.Advance(10000);
  ASSERT_TRUE(m_reports.WaitForCount(kReportDeviceInfo, 2));
  // The session is up once it has read its channels too; going away before that would cut the
  // read short, which restarts the session without a loss report.
  ASSERT_TRUE(m_reports.WaitForCount(kReportChannelList, 2));
  EXPECT_EQ(m_sim->Count("login-ok"), 2);

  // A second loss is a second report.
  ASSERT_TRUE(Command("offline"));
  clock.Advance(5000);
  ASSERT_TRUE(m_reports.WaitForCount(kReportRecorderLost, 2));
}

TEST_F(RaysharpClientTest, FailedLoginsBackOffInsteadOfLockingTheAccount) {
  Launch();
  TestClock clock;
  auto client = Client("wrong-password", &clock);
  client->Start();
  ASSERT_TRUE(m_sim->WaitForCount("login-failed", 1, 10));
  ASSERT_TRUE(clock.WaitForReads(2));  // the failure has been timed

  ExpectLoginsAfter(clock, "login-failed", 1, {5000, 10000, 20000});
  Json::Value stats;
  ASSERT_TRUE(m_sim->Command("stats", Json::Value(Json::objectValue), &stats));
  EXPECT_FALSE(stats["locked"].asBool());
  EXPECT_EQ(m_reports.Count(kReportSessionStarting), 0);

  // Once the password is right on the recorder, the next try logs in.
  Json::Value password;
  password["password"] = "wrong-password";
  ASSERT_TRUE(Command("password", password));
  clock.Advance(40000);
  ASSERT_TRUE(m_reports.WaitForCount(kReportDeviceInfo, 1));
}

// A recorder that accepts the login but fails every read after it: the client logs in again
// after the back-off, not at once (though never more than 15 s later: the login itself is not
// refused), and the back-off starts over only after a session that ran a full cycle (reads,
// event check, heartbeat).
TEST_F(RaysharpClientTest, SessionsThatFailAfterTheLoginBackOffUntilOneRunsAFullCycle) {
  Launch();
  Json::Value shortLived;
  shortLived["session_lifetime"] = 0.0001;
  ASSERT_TRUE(Command("set", shortLived));
  TestClock clock;
  auto client = Client(kPassword, &clock);
  client->Start();
  ASSERT_TRUE(m_sim->WaitForCount("login-ok", 1, 10));
  ASSERT_TRUE(clock.WaitForReads(2));  // the failure has been timed

  ExpectLoginsAfter(clock, "login-ok", 1, {5000, 10000, 15000, 15000});
  int logins = 5;  // the first and one after each pause
  EXPECT_EQ(m_reports.Count(kReportStorage), 0);

  // The recorder recovers: the next try reads, checks and beats, a full cycle.
  shortLived["session_lifetime"] = 0;
  ASSERT_TRUE(Command("set", shortLived));
  clock.Advance(40000);
  ASSERT_TRUE(m_reports.WaitForCount(kReportStorage, 1));
  ASSERT_TRUE(m_sim->WaitForCount("/API/Event/Check", 2, 10));
  clock.Advance(5000);
  ASSERT_TRUE(m_sim->WaitForCount("/API/Login/Heartbeat", 1, 10));
  ASSERT_TRUE(clock.WaitForReads(2));

  // The next failure waits the first pause again.
  ASSERT_TRUE(Command("expire"));
  clock.Advance(5000);
  ASSERT_TRUE(m_reports.WaitForCount(kReportRecorderLost, 1));
  ASSERT_TRUE(clock.WaitForReads(2));
  clock.Advance(4999);
  ASSERT_TRUE(clock.WaitForReads(2));
  EXPECT_EQ(m_sim->Count("login-ok"), logins + 1);
  clock.Advance(1);
  ASSERT_TRUE(m_sim->WaitForCount("login-ok", logins + 2, 10));
  ASSERT_TRUE(m_reports.WaitForCount(kReportStorage, 2));
}

// A recorder that was away is logged in again within 15 s of answering; one that refuses the
// login itself is asked less and less often, up to once a minute, so that its account is not
// locked.
TEST(RaysharpLoginPause, GrowsToFifteenSecondsOrToAMinuteWhileTheLoginIsRefused) {
  struct Case {
    int failures;
    bool refused;
    uint32_t pauseMs;
  } cases[] = {{1, false, 5000},  {2, false, 10000}, {3, false, 15000}, {9, false, 15000},
               {1, true, 5000},   {2, true, 10000},  {3, true, 20000},  {4, true, 40000},
               {5, true, 60000},  {6, true, 60000},  {50, true, 60000}};
  for (const Case& c : cases) {
    EXPECT_EQ(CRaysharpClient::LoginRetryPauseMs(c.failures, RaysharpTimings{}, c.refused), c.pauseMs)
        << c.failures << (c.refused ? " refused" : "");
  }
}

TEST_F(RaysharpClientTest, LoginWithTokenButNoSessionCookieGoesOnWithoutCookie) {
  Launch({"--hold", "0.3", "--no-session-cookie"});
  auto client = Client();
  StartAndWaitForInfo(*client);
  auto device = RequestsTo("/API/Login/DeviceInfo/Get")[0];
  EXPECT_FALSE(device["csrf"].asString().empty());
  EXPECT_EQ(device["cookie"].asString(), "");
  EXPECT_EQ(m_reports.Count(kReportChannelList), 1);
}

TEST_F(RaysharpClientTest, LoginReplyWithoutTokenIsTriedAgain) {
  Launch();
  Json::Value noToken;
  noToken["csrf_header"] = false;
  ASSERT_TRUE(Command("set", noToken));
  TestClock clock;
  auto client = Client(kPassword, &clock);
  client->Start();
  ASSERT_TRUE(m_sim->WaitForCount("login-ok", 1, 10));
  ASSERT_TRUE(clock.WaitForReads(2));  // the failure has been timed
  clock.Advance(5000);
  ASSERT_TRUE(m_sim->WaitForCount("login-ok", 2, 10));
  ASSERT_TRUE(clock.WaitForReads(2));
  EXPECT_EQ(m_reports.Count(kReportSessionStarting), 0);

  noToken["csrf_header"] = true;
  ASSERT_TRUE(Command("set", noToken));
  clock.Advance(10000);
  ASSERT_TRUE(m_reports.WaitForCount(kReportChannelList, 1));
}

TEST_F(RaysharpClientTest, DeadSessionCountsAsLossAndLeadsToANewLogin) {
  for (const char* answer : {"400", "failed"}) {
    SCOPED_TRACE(answer);
    Launch({"--hold", "0.3", "--dead-session", answer});
    RecordingCallback reports;
    TestClock clock;
    auto client = std::make_unique<CRaysharpClient>("127.0.0.1", TestGuid(), m_sim->ApiPort(),
                                                    "admin", kPassword, m_timings, clock.Source());
    client->SetCallback(&reports);
    client->Start();
    ASSERT_TRUE(reports.WaitForCount(kReportStorage, 1));

    ASSERT_TRUE(Command("expire"));
    clock.Advance(5000);
    ASSERT_TRUE(reports.WaitForCount(kReportRecorderLost, 1));
    ASSERT_TRUE(clock.WaitForReads(2));  // the failure has been timed
    clock.Advance(5000);                 // the first pause of the back-off
    ASSERT_TRUE(reports.WaitForCount(kReportDeviceInfo, 2));
    EXPECT_EQ(m_sim->Count("login-ok"), 2);
    client.reset();
    m_sim.reset();
  }
}

TEST_F(RaysharpClientTest, EventChecksAnsweredAtOnceAreHeldToTheirPace) {
  Launch({"--immediate-events"});
  m_timings.eventCheckPaceMs = 300;
  auto client = Client();
  StartAndWaitForInfo(*client);
  ASSERT_TRUE(m_sim->WaitForCount("/API/Event/Check", 7, 20));
  ASSERT_TRUE(m_reports.WaitForCount(kReportAlarms, 4));

  // Check 0 subscribes, check 1 brings the first snapshot (news, so check 2 follows at once);
  // from then on the snapshots repeat and each check waits for the rest of its pace.
  auto checks = RequestsTo("/API/Event/Check");
  for (size_t i = 3; i < checks.size(); ++i) {
    double gap = checks[i]["t"].asDouble() - checks[i - 1]["t"].asDouble();
    EXPECT_GE(gap, 0.285) << "check " << i;
  }
}

TEST_F(RaysharpClientTest, StationDisconnectLogsOutAndTheClientLogsInAgainByItself) {
  Launch();
  auto client = Client();
  StartAndWaitForInfo(*client);
  client->Disconnect();
  ASSERT_TRUE(m_reports.WaitForCount(kReportLoggedOut, 1));
  EXPECT_TRUE(client->IsRunning());
  ASSERT_TRUE(m_reports.WaitForCount(kReportDeviceInfo, 2));
  EXPECT_EQ(m_sim->Count("/API/Web/Logout"), 1);
  EXPECT_EQ(m_sim->Count("login-ok"), 2);
}

TEST_F(RaysharpClientTest, DestroyingDuringAHeldCheckEndsPromptlyAndReportsNothingMore) {
  Launch({"--hold", "14"});
  auto client = Client();
  StartAndWaitForInfo(*client);
  ASSERT_TRUE(m_sim->WaitForCount("/API/Event/Check", 2, 10));
  size_t before = m_reports.Reports().size();
  client->SetCallback(nullptr);
  client->Stop();
  EXPECT_FALSE(client->IsRunning());
  auto t0 = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(m_reports.Reports().size(), before);
}

TEST(RaysharpClient, OperationsNeedAStartedLoggedInClient) {
  CRaysharpClient client("127.0.0.1", TestGuid(), 9, "admin", "x");
  EXPECT_EQ(client.ClientType(), kClientTypeRaysharp);
  EXPECT_FALSE(client.IsRunning());
  EXPECT_FALSE(client.Refresh());
  EXPECT_FALSE(client.QueryStorage());
  EXPECT_FALSE(client.PollEvents());
  EXPECT_FALSE(client.HasLoginRange());
  client.Stop();
  EXPECT_TRUE(client.Restart());
  EXPECT_TRUE(client.IsRunning());
  EXPECT_FALSE(client.PollEvents());  // started but not logged in
}

}  // namespace
