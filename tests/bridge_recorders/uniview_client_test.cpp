// The Uniview client against the recorder simulator on 127.0.0.x, with the bridge's real
// listener receiving the pushes.
#include "bridge/recorders/uniview_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/listener/body_budget.h"
#include "bridge/listener/event_server.h"
#include "bridge/recorders/lapi_alarms.h"
#include "tests/bridge_recorders/uniview_test_support.h"
#include "tests/support/stderr_capture.h"
#include "tools/uniview-sim/sim_driver.h"

namespace {

using namespace std::chrono_literals;
using uv_test::RecordingCallback;
using uv_test::ShortTimings;

// The simulator accepts this password from the start; the refused login test changes it there and
// later puts this one back.
constexpr const char* kPassword = "sim-pass-2";
// The lookup key for the shared listener. It names port 0 because the clients are given listener
// port 0, and ListeningPort turns it into the port really in use.
const std::string kAnyPortUrl = "http://+:0" + std::string(lapi::kAlarmPath);

platform::GUID TestGuid() { return platform::GUID{0x0BADF00D, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}}; }

class UniviewClientTest : public ::testing::Test {
 protected:
  // May be called again within one test: the new simulator is started first, and the assignment
  // then destroys the previous one, so a client of the earlier simulator should be stopped by
  // then.
  void Launch(std::vector<std::string> args = {}) {
    std::string error;
    m_sim = sim::UniviewSim::Launch(args, "", &error);
    ASSERT_TRUE(m_sim) << error;
  }

  // An empty host means the simulated recorder's own address; a name is passed only together with
  // a resolver. The client reports into the fixture's m_reports, so a test with two clients has to
  // build the second one itself to keep their reports apart.
  std::unique_ptr<CUniviewClient> Client(int recorder = 0, UniviewTimings timings = ShortTimings(),
                                         CUniviewClient::Resolver resolver = nullptr,
                                         std::string host = {}, CUniviewClient::PushLimits limits = {}) {
    const auto& r = m_sim->Recorders()[static_cast<size_t>(recorder)];
    auto client = std::make_unique<CUniviewClient>(host.empty() ? r.address : host, r.port, "admin",
                                                   kPassword, &m_reports, TestGuid(), timings,
                                                   std::move(resolver), limits);
    // Both values show up on the wire: type 3 in the subscription body, and the listener's real
    // port in place of 0.
    client->SetSubscriptionType(3);
    client->SetListenerPort(0);
    // A host name is registered by the send worker once resolved, so this may say false.
    (void)client->RegisterAlarmUrl();
    return client;
  }

  // Gives 0 when no event server exists. Ask again after a client has registered anew, since the
  // port may have changed.
  static uint16_t ListenerPort() {
    std::shared_ptr<CEventServer> server = GetEventServer();
    return server ? server->ListeningPort(kAnyPortUrl) : 0;
  }

  // Changes one option of a running recorder. Set(0, "push_form", "json") sends {"recorder": 0,
  // "push_form": "json"}; the names use underscores, unlike the launch arguments.
  bool Set(int recorder, const char* option, Json::Value value) {
    Json::Value args;
    args["recorder"] = recorder;
    args[option] = value;
    return m_sim->Command("set", args);
  }

  // Waits until the recorder counts `count` authenticated subscriptions.
  bool WaitForSubscriptions(int recorder, int count) {
    // The count is a running total: it does not fall when a subscription ends, so a test waits for
    // 2 after a reconnect, and refused subscriptions are counted as well.
    return m_sim->WaitForCount(recorder, "subscribe", count, 15);
  }

  // Gives the requests in the order the recorder lists them, as "GET /path", so that a test can
  // compare a whole session's sequence at once.
  std::vector<std::string> Methods(int recorder) {
    std::vector<std::string> methods;
    for (const Json::Value& r : m_sim->Requests(recorder))
      methods.push_back(r["method"].asString() + " " + r["path"].asString());
    return methods;
  }

  std::unique_ptr<sim::UniviewSim> m_sim;
  // The clients are locals of the test bodies and are gone before the fixture's members, so the
  // callback outlives the clients that report to it.
  RecordingCallback m_reports;
};

// Log 1 is the sign that the session is up: the state has been read and the subscription accepted.
// Waiting for it first is what makes the exact comparisons of reports and requests below possible.
TEST_F(UniviewClientTest, StartReadsEverythingThenSubscribesToTheListener) {
  Launch();
  auto client = Client();
  EXPECT_FALSE(client->IsRunning());
  EXPECT_TRUE(client->Start());
  EXPECT_FALSE(client->Start());  // already connecting
  ASSERT_TRUE(m_reports.WaitForLog(1, 1));
  EXPECT_TRUE(client->IsRunning());

  // The whole list is compared, so a report that is missing, repeated or out of order fails here,
  // and the fixed indexes used below are valid.
  EXPECT_EQ(m_reports.Codes(), (std::vector<int>{kReportSessionStarting, kReportDeviceInfo,
                                                 kReportChannelList, kReportStorage}));
  std::vector<uv_test::Report> reports = m_reports.Reports();
  for (const uv_test::Report& r : reports) EXPECT_EQ(r.address, m_sim->Recorders()[0].address);
  EXPECT_EQ(reports[1].deviceName, "NVR-Sim");
  EXPECT_NE(reports[1].text.find(R"("DeviceName":"NVR-Sim")"), std::string::npos);
  EXPECT_EQ(reports[2].channelCount, 4);
  EXPECT_EQ(reports[3].localDisks, 3);

  EXPECT_EQ(Methods(0), (std::vector<std::string>{
                            "GET /LAPI/V1.0/System/DeviceInfo",
                            "GET /LAPI/V1.0/Channels/System/ChannelDetailInfos",
                            "GET /LAPI/V1.0/Storage/Containers/DetailInfos",
                            "POST /LAPI/V1.0/System/Event/Subscription"}));
  uint16_t port = ListenerPort();
  ASSERT_NE(port, 0);
  // This is a comparison of text, not of parsed JSON: the order of the members and the single
  // space before ImagePushMode are part of what is expected.
  EXPECT_EQ(m_sim->Requests(0)[3]["body"].asString(),
            R"({"AddressType":0,"IPAddress":"127.0.0.1","Port":)" + std::to_string(port) +
                R"(,"Duration":2,"Type":3, "ImagePushMode":1})");
  Json::Value subscriptions = m_sim->Subscriptions(0);
  ASSERT_EQ(subscriptions.size(), 1u);
  // The simulator's first id; a later subscription gets the next one, 65281, which is how another
  // test tells a new subscription from the old one.
  EXPECT_EQ(subscriptions[0]["id"].asInt(), 65280);
}

// Both clients share one listener and one alarm path, so only the address a push comes from can
// tell whose it is.
TEST_F(UniviewClientTest, PushesOfEveryFormReachOnlyTheirOwnClient) {
  Launch({"--recorders", "2"});
  auto first = Client(0);
  RecordingCallback otherReports;
  const auto& r1 = m_sim->Recorders()[1];
  // Built by hand rather than with Client(), which would send its reports to m_reports and hide a
  // push that went to the wrong client.
  auto second = std::make_unique<CUniviewClient>(r1.address, r1.port, "admin", kPassword, &otherReports,
                                                 TestGuid(), ShortTimings());
  second->SetSubscriptionType(3);
  second->SetListenerPort(0);
  ASSERT_TRUE(second->RegisterAlarmUrl());
  first->Start();
  second->Start();
  ASSERT_TRUE(WaitForSubscriptions(0, 1));
  ASSERT_TRUE(WaitForSubscriptions(1, 1));
  ASSERT_TRUE(m_reports.WaitForLog(1, 1));
  ASSERT_TRUE(otherReports.WaitForLog(1, 1));

  struct Case {
    const char* form;
    const char* type;
    int source;
    int32_t kind;
  } cases[] = {
      {"form", "MotionAlarmOn", 2, 7},
      {"json", "VideoLossAlarmOn", 3, 10},
      {"urlencoded", "MaskImageAlarmOn", 4, 12},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Set(0, "push_form", c.form));
    // Push returns how many pushes went out, one for the single subscription here and 0 once there
    // is none. Sources count from 1 and reported channels from 0, so source 2 arrives as channel
    // 1.
    ASSERT_EQ(m_sim->Push(0, c.type, c.source), 1) << c.form;
    EXPECT_TRUE(m_reports.WaitForAlarm(c.type, c.source - 1)) << c.form;
  }
  ASSERT_EQ(m_sim->Push(1, "MotionAlarmOff", 1), 1);
  ASSERT_TRUE(otherReports.WaitForAlarm("MotionAlarmOff", 0));
  // Checked only after the other client has its MotionAlarmOff, so that the push has been through
  // the listener before its absence here is taken as proof.
  for (const uv_test::Report& r : m_reports.Reports()) {
    EXPECT_NE(r.alarmType, "MotionAlarmOff");
    if (r.code == kReportAlarms) {
      EXPECT_EQ(r.alarmKind, lapi::MapAlarmType(r.alarmType));
      // With a start position of 0, rfind can match only at the very beginning, so the text must
      // either begin with the Json= prefix or be a bare JSON object.
      EXPECT_EQ(r.text.rfind("Json=", 0) == 0 || r.text.front() == '{', true) << r.text;
    }
  }
  for (const uv_test::Report& r : otherReports.Reports()) EXPECT_NE(r.alarmType, "MotionAlarmOn");
  // Pushes came from each recorder's own address without a Host header.
  for (const Json::Value& push : m_sim->Pushes(1)) EXPECT_EQ(push["status"].asInt(), 200);
}

TEST_F(UniviewClientTest, CameraPushOnAOneChannelRecorderIsForChannelZero) {
  Launch({"--push-style", "camera"});
  Json::Value one;
  one["channels"] = Json::arrayValue;
  one["channels"].append(Json::objectValue);
  one["channels"][0]["ID"] = 1;
  one["channels"][0]["Name"] = "Door";
  one["channels"][0]["Status"] = 1;
  // The list has to be replaced before Start, because the client reads the channels when its
  // session begins. With a single channel, a push that names no source can only mean channel 0.
  ASSERT_TRUE(m_sim->Command("channels", one));
  auto client = Client();
  client->Start();
  ASSERT_TRUE(m_reports.WaitForLog(1, 1));
  ASSERT_EQ(m_sim->Push(0, "VideoLossAlarmOn"), 1);
  EXPECT_TRUE(m_reports.WaitForAlarm("VideoLossAlarmOn", 0));
}

TEST_F(UniviewClientTest, PushesOutsideTheAlarmPathOrFromOthersAreIgnored) {
  Launch({"--recorders", "2"});
  auto client = Client(0);
  client->Start();
  ASSERT_TRUE(m_reports.WaitForLog(1, 1));
  uint16_t port = ListenerPort();
  const std::string own = m_sim->Recorders()[0].address;
  const std::string path(lapi::kAlarmPath);
  // All three pushes are answered with 200, so the status does not tell whether one was used. The
  // first has a query after the path and the second comes from the other recorder; both are to be
  // dropped.
  EXPECT_EQ(uv_test::SendPush(own, port, path + "?x=1", uv_test::MotionPush(5)), 200);
  EXPECT_EQ(uv_test::SendPush(m_sim->Recorders()[1].address, port, path, uv_test::MotionPush(6)), 200);
  EXPECT_EQ(uv_test::SendPush(own, port, path, uv_test::MotionPush(7)), 200);
  // The valid push is sent last and awaited, as source 7 on channel 6. Had one of the earlier two
  // been accepted, it would show in the loop below as channel 4 or 5.
  ASSERT_TRUE(m_reports.WaitForAlarm("MotionAlarmOn", 6));
  for (const uv_test::Report& r : m_reports.Reports()) {
    if (r.code == kReportAlarms) {
      EXPECT_EQ(r.channel, 6);
    }
  }
}

TEST_F(UniviewClientTest, RenewsInTheLastMarginAndPollsTheStorage) {
  Launch();
  auto client = Client();
  client->Start();
  ASSERT_TRUE(m_sim->WaitForCount(0, "renew", 2, 15));
  // One storage read belongs to the start of the session, so a count of 3 needs two polls on top
  // of it.
  ASSERT_TRUE(m_sim->WaitForCount(0, "storage", 3, 15));
  // Still one subscription after two renewals: they extended the existing one under its own id
  // instead of making another.
  EXPECT_EQ(m_sim->Count(0, "subscribe"), 1);
  Json::Value subscriptions = m_sim->Subscriptions(0);
  ASSERT_EQ(subscriptions.size(), 1u);
  EXPECT_EQ(subscriptions[0]["id"].asInt(), 65280);
  for (const Json::Value& r : m_sim->Requests(0)) {
    if (r["method"].asString() != "PUT") continue;
    EXPECT_EQ(r["path"].asString(), "/LAPI/V1.0/System/Event/Subscription/65280");
    EXPECT_EQ(r["body"].asString(), R"({"Duration":2})");
  }
  EXPECT_GE(m_reports.Count(kReportStorage), 3);
  EXPECT_EQ(m_reports.Count(kReportDeviceInfo), 1);  // identity is read once per session
}

TEST_F(UniviewClientTest, AnswerQuirksOfRealRecorders) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"subscription answer without the id in its URL", {"--subscription-url-with-id", "off"}},
      {"comma before a brace, last brace missing", {"--malformed-subscription", "on"}},
      {"success with HTTP 599", {"--odd-status", "on"}},
      {"empty objects instead of null texts", {"--data-null", "off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch(c.args);
    RecordingCallback reports;
    const auto& r = m_sim->Recorders()[0];
    // The renewal is due when the duration less the margin has passed: 1000 - 900 = 100 ms. This
    // keeps the wait for two renewals short in every case.
    UniviewTimings fast = ShortTimings();
    fast.subscriptionSeconds = 1;
    fast.renewalMarginMs = 900;  // a renewal a tenth of a second after each success
    CUniviewClient client(r.address, r.port, "admin", kPassword, &reports, TestGuid(), fast);
    client.SetSubscriptionType(3);
    client.SetListenerPort(0);
    EXPECT_TRUE(client.RegisterAlarmUrl());
    EXPECT_TRUE(client.Start());
    // A renewal needs the subscription's id in its path, so reaching two of them shows that the id
    // was found in the odd answer. The counts of one below show that no new session was needed to
    // get there.
    ASSERT_TRUE(m_sim->WaitForCount(0, "renew", 2, 15));
    EXPECT_EQ(m_sim->Count(0, "subscribe"), 1);
    EXPECT_EQ(reports.Count(kReportDeviceInfo), 1);
    EXPECT_EQ(m_sim->Push(0, "MotionAlarmOn", 1), 1);
    EXPECT_TRUE(reports.WaitForAlarm("MotionAlarmOn", 0));
    client.Stop();
  }
}

TEST_F(UniviewClientTest, OlderRecordersServeTheOlderStorageDocument) {
  Launch({"--old-storage", "on"});
  auto client = Client();
  client->Start();
  // The first report comes from the session start and the second from a poll, so the second shows
  // that the choice of document is remembered.
  ASSERT_TRUE(m_reports.WaitForCount(kReportStorage, 2));
  for (const uv_test::Report& r : m_reports.Reports()) {
    if (r.code == kReportStorage) {
      EXPECT_EQ(r.localDisks, 3);
    }
  }
  // Refused once; from then on only the older document is asked for.
  EXPECT_EQ(m_sim->Count(0, "storage"), 1);
  EXPECT_GE(m_sim->Count(0, "old-storage"), 2);
}

TEST_F(UniviewClientTest, StaleNonceRefusedWithoutChallengeIsRetriedWithAFreshLogin) {
  Launch();
  auto client = Client();
  client->Start();
  ASSERT_TRUE(m_reports.WaitForLog(1, 1));
  // Taken after the session is up; two more reports than this mean that polling went on after the
  // refusal.
  int storage = m_reports.Count(kReportStorage);
  ASSERT_TRUE(m_sim->Command("stale"));
  ASSERT_TRUE(m_reports.WaitForCount(kReportStorage, storage + 2));
  EXPECT_EQ(m_sim->Count(0, "stale"), 1);
  // One challenge for the first login and one for the login after the stale nonce.
  EXPECT_EQ(m_sim->Count(0, "challenge"), 2);
  EXPECT_EQ(m_sim->Count(0, "subscribe"), 1);  // the session went on
}

TEST_F(UniviewClientTest, RecorderRebootIsRecoveredWithANewSubscription) {
  Launch();
  auto client = Client();
  client->Start();
  ASSERT_TRUE(m_reports.WaitForLog(1, 1));
  Json::Value reboot;
  reboot["seconds"] = 0.5;
  ASSERT_TRUE(m_sim->Command("reboot", reboot));
  ASSERT_TRUE(WaitForSubscriptions(0, 2));
  ASSERT_TRUE(m_sim->WaitForCount(0, "renew", 1, 15));
  EXPECT_TRUE(client->IsRunning());
  // Two subscriptions were made, but the reboot wiped the first, so just one is left and the push
  // below goes out once.
  ASSERT_EQ(m_sim->Subscriptions(0).size(), 1u);
  ASSERT_EQ(m_sim->Push(0, "DiskOffline", 2), 1);
  EXPECT_TRUE(m_reports.WaitForAlarm("DiskOffline", 1));
}

// The recorder forgot the subscription (what it pushed meanwhile is lost), and after a reboot
// between two requests its nonces too: a new session reads its state again and subscribes
// anew, at once, with a fresh digest exchange and without a failure or a pause.
TEST_F(UniviewClientTest, RefusedRenewalStartsANewSessionAtOnce) {
  struct Case {
    const char* name;
    bool nonces;
  } cases[] = {{"the subscription", false}, {"the subscription and every nonce", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch();
    RecordingCallback reports;
    const auto& r = m_sim->Recorders()[0];
    CUniviewClient client(r.address, r.port, "admin", kPassword, &reports, TestGuid(), ShortTimings());
    client.SetSubscriptionType(3);
    client.SetListenerPort(0);
    EXPECT_TRUE(client.RegisterAlarmUrl());
    client.Start();
    ASSERT_TRUE(reports.WaitForLog(1, 1));
    // Capturing starts after the first session is up, so the traces checked at the end are those
    // of the recovery alone.
    testsupport::StderrCapture trace;
    Json::Value forget;
    forget["nonces"] = c.nonces;
    ASSERT_TRUE(m_sim->Command("forget", forget));
    ASSERT_TRUE(WaitForSubscriptions(0, 2));
    std::vector<std::string> methods = Methods(0);
    // Searching from the back finds the latest subscription. base() of that reverse iterator
    // points just past it in forward order, so base() - 5 up to base() is the five requests ending
    // with the POST. With the POST at index 8, that is indexes 4 to 8.
    auto post = std::find(methods.rbegin(), methods.rend(), "POST /LAPI/V1.0/System/Event/Subscription");
    // The distance to rend() is the number of requests up to and including the POST; fewer than 5
    // would put base() - 5 before the start of the vector.
    ASSERT_GE(methods.rend() - post, 5);
    const std::vector<std::string> session = {
        "PUT /LAPI/V1.0/System/Event/Subscription/65280",  // refused
        "GET /LAPI/V1.0/System/DeviceInfo",
        "GET /LAPI/V1.0/Channels/System/ChannelDetailInfos",
        "GET /LAPI/V1.0/Storage/Containers/DetailInfos",
        "POST /LAPI/V1.0/System/Event/Subscription",
    };
    EXPECT_EQ(std::vector<std::string>(post.base() - 5, post.base()), session);
    // The recorder can count the subscription before the reports have reached the callback. The
    // channel list follows the session start in the report order, so once the second list is in,
    // two starts must be too.
    ASSERT_TRUE(reports.WaitForCount(kReportChannelList, 2));
    EXPECT_EQ(reports.Count(kReportSessionStarting), 2);
    EXPECT_EQ(m_sim->Subscriptions(0)[0]["id"].asInt(), 65281);
    EXPECT_TRUE(client.IsRunning());
    EXPECT_TRUE(trace.LinesWith("next try").empty());
    EXPECT_TRUE(trace.LinesWith("refused, user name or password").empty());
    client.Stop();
  }
}

TEST_F(UniviewClientTest, UnreachableRecorderIsTriedAgainWithGrowingPauses) {
  Launch();
  Json::Value down;
  down["seconds"] = 2.0;
  // The recorder goes down before the client exists, so the first tries are certain to fail.
  ASSERT_TRUE(m_sim->Command("reboot", down));
  auto client = Client();
  EXPECT_TRUE(client->Start());
  ASSERT_TRUE(m_reports.WaitForLog(1, 1, 20s));
  EXPECT_TRUE(client->IsRunning());
  // Each failed try reported a new session start; the pauses between them grew.
  EXPECT_GE(m_reports.Count(kReportSessionStarting), 3);
  // The failed tries got no answer to report, so only the session that succeeded gives device
  // information.
  EXPECT_EQ(m_reports.Count(kReportDeviceInfo), 1);

  // A recorder that was away has its alarms flowing within 15 s of answering; one that refuses
  // the login is asked less and less often, up to once a minute.
  struct Case {
    int failures;
    bool loginRefused;
    uint32_t pauseMs;
  } cases[] = {{1, false, 5000}, {2, false, 10000}, {3, false, 15000}, {9, false, 15000},
               {1, true, 5000},  {2, true, 10000},  {3, true, 20000},  {4, true, 40000},
               {5, true, 60000}, {9, true, 60000}};
  // The expected pause doubles from 5000 ms and is cut at a limit, 15000 for an unreachable
  // recorder and 60000 for a refused login. Three failures would give 20000, which becomes 15000
  // in the first case and stays in the second; five would give 80000, which becomes 60000. Nine
  // failures show that the limit holds.
  for (const Case& c : cases) {
    EXPECT_EQ(CUniviewClient::RetryPauseMs(c.failures, UniviewTimings{}, c.loginRefused), c.pauseMs)
        << c.failures << (c.loginRefused ? " refused" : "");
  }
}

TEST_F(UniviewClientTest, RefusedSubscriptionBacksOffAndStartAddsNothing) {
  Launch({"--max-subscriptions", "0"});
  auto client = Client();
  client->Start();
  // These are three refused subscriptions. The limit is raised only afterwards, during the third
  // pause, so that the fourth try succeeds.
  ASSERT_TRUE(WaitForSubscriptions(0, 3));
  EXPECT_FALSE(client->Start());  // while backing off
  ASSERT_TRUE(Set(0, "max_subscriptions", 16));
  ASSERT_TRUE(m_reports.WaitForLog(1, 1));

  // Collects the recorder's times, in seconds, of the subscription requests: three refused and one
  // accepted. The bounds below lie 10 ms under the pauses to allow for rounding, and have no upper
  // end because a slow machine may only add time.
  std::vector<double> times;
  for (const Json::Value& r : m_sim->Requests(0)) {
    if (r["method"].asString() == "POST") times.push_back(r["t"].asDouble());
  }
  ASSERT_GE(times.size(), 4u);
  // 200, 400 and 800 ms pauses, each followed by a whole new session.
  EXPECT_GE(times[1] - times[0], 0.19);
  EXPECT_GE(times[2] - times[1], 0.39);
  EXPECT_GE(times[3] - times[2], 0.79);
  // As many device reads as subscription requests: a refused subscription restarts the session
  // from its first read.
  EXPECT_EQ(m_sim->Count(0, "device"), static_cast<int>(times.size()));
}

TEST_F(UniviewClientTest, RefusedLoginEndsTheTryAtOnce) {
  Launch();
  Json::Value other;
  other["password"] = "changed-on-the-recorder";
  ASSERT_TRUE(m_sim->Command("credentials", other));
  auto client = Client();
  client->Start();
  // Three tries, each a challenge and one refused answer to it.
  ASSERT_TRUE(m_sim->WaitForCount(0, "GET /LAPI/V1.0/System/DeviceInfo", 6, 10));
  // The login is already refused at the first read, so the later requests of a session must not be
  // sent with the same rejected password.
  EXPECT_EQ(m_sim->Count(0, "GET /LAPI/V1.0/Channels/System/ChannelDetailInfos"), 0);
  EXPECT_EQ(m_sim->Count(0, "POST /LAPI/V1.0/System/Event/Subscription"), 0);
  EXPECT_EQ(m_reports.Count(kReportDeviceInfo), 0);

  Json::Value back;
  back["password"] = kPassword;
  ASSERT_TRUE(m_sim->Command("credentials", back));
  // Start is not called again: the client's own retry picks up the session once the password fits.
  ASSERT_TRUE(m_reports.WaitForLog(1, 1));
  EXPECT_TRUE(client->IsRunning());
}

TEST_F(UniviewClientTest, DisconnectEndsTheSessionAndStartBeginsAnew) {
  Launch();
  auto client = Client();
  client->Start();
  ASSERT_TRUE(m_reports.WaitForLog(1, 1));
  client->Disconnect();
  EXPECT_FALSE(client->IsRunning());
  // Disconnect does not promise that the recorder has been told when it returns, so this waits.
  // After Stop the same count is checked without waiting.
  ASSERT_TRUE(m_sim->WaitForCount(0, "unsubscribe", 1, 10));
  EXPECT_EQ(m_sim->Subscriptions(0).size(), 0u);
  EXPECT_TRUE(client->Start());
  ASSERT_TRUE(WaitForSubscriptions(0, 2));
  ASSERT_TRUE(m_reports.WaitForCount(kReportDeviceInfo, 2));
  EXPECT_TRUE(client->IsRunning());
}

TEST_F(UniviewClientTest, StopUnsubscribesBeforeItReturnsAndDisablesForGood) {
  Launch();
  auto client = Client();
  client->Start();
  ASSERT_TRUE(m_reports.WaitForLog(1, 1));
  client->Stop();
  EXPECT_EQ(m_sim->Count(0, "unsubscribe"), 1);
  EXPECT_EQ(m_sim->Subscriptions(0).size(), 0u);
  EXPECT_FALSE(client->IsRunning());
  EXPECT_FALSE(client->Start());
  EXPECT_FALSE(client->Refresh());
  EXPECT_FALSE(client->QueryStorage());
  // Counted after the refused calls and before the push, so that a request sent by the stopped
  // client in between would change the number.
  int requests = static_cast<int>(m_sim->Requests(0, false).size());
  ASSERT_EQ(m_sim->Push(0, "MotionAlarmOn", 1), 0);
  std::vector<Json::Value> after = m_sim->Requests(0, false);
  EXPECT_EQ(static_cast<int>(after.size()), requests);
}

TEST_F(UniviewClientTest, StopCutsAHangingRequestShort) {
  Launch();
  Json::Value delay;
  delay["seconds"] = 30;
  ASSERT_TRUE(m_sim->Command("delay", delay));
  UniviewTimings timings = ShortTimings();
  // The recorder's 30 s delay and this 20 s timeout both lie far above the 5 s allowed below, so
  // Stop can be that quick only by breaking off the request.
  timings.requestTimeoutMs = 20000;
  auto client = Client(0, timings);
  client->Start();
  // A second request within 10 s means that the first was answered with a challenge, so it is the
  // second that is now being held.
  ASSERT_TRUE(m_sim->WaitForCount(0, "GET /LAPI/V1.0/System/DeviceInfo", 2, 10));
  auto start = std::chrono::steady_clock::now();
  client->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(client->IsRunning());
}

// The recorder keeps few subscriptions: Stop ends the client's also when it cuts a request
// short (a renewal too, which the send worker does not wait for), and an id of 0 is ended like
// any other.
TEST_F(UniviewClientTest, StopEndsTheSubscriptionWhateverItInterruptsAndWhateverItsId) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* hanging;  // the request held at the recorder when Stop comes; "renewal": the PUT
  } cases[] = {
      {"a storage read in progress", {}, "/LAPI/V1.0/Storage/Containers/DetailInfos"},
      {"a renewal in progress", {}, "renewal"},
      {"subscription id 0", {"--first-subscription-id", "0"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch(c.args);
    auto client = Client();
    client->Start();
    ASSERT_TRUE(WaitForSubscriptions(0, 1));
    Json::Value subscriptions = m_sim->Subscriptions(0);
    ASSERT_EQ(subscriptions.size(), 1u);
    // Read from the recorder rather than assumed, so the same steps serve the usual ids and the 0
    // of the last case.
    const std::string id = std::to_string(subscriptions[0]["id"].asInt());
    const std::string reference = "/LAPI/V1.0/System/Event/Subscription/" + id;
    if (c.hanging != nullptr) {
      const bool renewal = std::string(c.hanging) == "renewal";
      const std::string path = renewal ? reference : c.hanging;
      const std::string request = (renewal ? "PUT " : "GET ") + path;
      // Storage reads and renewals have been going on already, so the wait below is for one more
      // than were sent so far.
      int sent = m_sim->Count(0, request);
      Json::Value delay;
      delay["path"] = path;
      delay["seconds"] = 30;
      ASSERT_TRUE(m_sim->Command("delay", delay));
      ASSERT_TRUE(m_sim->WaitForCount(0, request, sent + 1, 10));
      // Held; the unsubscription that follows on the same path is not.
      delay["seconds"] = 0;
      ASSERT_TRUE(m_sim->Command("delay", delay));
    } else {
      ASSERT_TRUE(m_sim->WaitForCount(0, "renew", 1, 10));  // PUT .../0 is a renewal like any
    }
    client->Stop();
    EXPECT_EQ(m_sim->Count(0, "unsubscribe"), 1);
    // Counting by method and path takes in a request that was only challenged, so this may exceed
    // the single completed unsubscription.
    EXPECT_GE(m_sim->Count(0, "DELETE " + reference), 1);
    EXPECT_EQ(m_sim->Subscriptions(0).size(), 0u);
    EXPECT_FALSE(client->IsRunning());
  }
}

TEST_F(UniviewClientTest, HostNameIsResolvedOnTheSendWorkerAndTheOwnerKeyFollowsIt) {
  Launch({"--first-address", "127.0.0.1"});
  // The resolver runs on the client's worker while the test changes the answer, so both sides take
  // this lock. The lock, the answer and the caller list are captured by reference and are declared
  // before the client so that they outlive it.
  std::mutex lock;
  std::string answer = "127.0.0.1";
  std::vector<std::thread::id> callers;
  auto resolver = [&](const std::string& host) {
    std::lock_guard l(lock);
    callers.push_back(std::this_thread::get_id());
    return host == "localhost" ? answer : std::string();
  };
  auto client = Client(0, ShortTimings(), resolver, "localhost");
  {
    // Not on the constructing thread (the send worker may have registered the name already).
    std::lock_guard l(lock);
    for (std::thread::id id : callers) EXPECT_NE(id, std::this_thread::get_id());
  }
  client->Start();
  ASSERT_TRUE(m_reports.WaitForLog(1, 1));
  uint16_t port = ListenerPort();
  const std::string path(lapi::kAlarmPath);
  EXPECT_EQ(uv_test::SendPush("127.0.0.3", port, path, uv_test::MotionPush(9)), 200);
  EXPECT_EQ(uv_test::SendPush("127.0.0.1", port, path, uv_test::MotionPush(2)), 200);
  ASSERT_TRUE(m_reports.WaitForAlarm("MotionAlarmOn", 1));

  {
    std::lock_guard l(lock);
    answer = "127.0.0.3";  // the name now points elsewhere
  }
  client->Disconnect();
  // The old session must be fully ended before Start, which then looks the name up again and gets
  // the new address.
  ASSERT_TRUE(m_sim->WaitForCount(0, "unsubscribe", 1, 10));
  client->Start();
  ASSERT_TRUE(m_reports.WaitForLog(1, 2));
  port = ListenerPort();  // the listener may have been opened anew for the new key
  // The same two addresses with their roles exchanged: the former one is now a stranger, and its
  // source 9 must again stay out of the reports.
  EXPECT_EQ(uv_test::SendPush("127.0.0.1", port, path, uv_test::MotionPush(9)), 200);
  EXPECT_EQ(uv_test::SendPush("127.0.0.3", port, path, uv_test::MotionPush(4)), 200);
  ASSERT_TRUE(m_reports.WaitForAlarm("MotionAlarmOn", 3));

  for (const uv_test::Report& r : m_reports.Reports()) {
    // Reports carry the configured name, not the address it resolves to, so they read the same
    // before and after the move.
    EXPECT_EQ(r.address, "localhost");
    if (r.code == kReportAlarms) {
      EXPECT_NE(r.channel, 8);
    }
  }
  std::lock_guard l(lock);
  // Without at least one lookup the loop below would pass without checking anything.
  ASSERT_FALSE(callers.empty());
  for (std::thread::id id : callers) EXPECT_NE(id, std::this_thread::get_id());
}

// Pushes wait for the receive worker while the link holds it up (its station stalls, say):
// they are bounded in number and in bytes per client, and in bytes over all clients; what was
// taken is reported in order once the link takes reports again, and every byte is given back.
TEST_F(UniviewClientTest, PushesWaitingForTheReceiveWorkerAreBoundedInNumberAndBytes) {
  const std::string path(lapi::kAlarmPath);
  const std::string body = R"(Json={"Padding":")" + std::string(10 * 1024, 'x') +
                           R"(","AlarmInfo":{"AlarmType":"MotionAlarmOn","AlarmSrcID":1}})";
  // What one push is charged, path and body together. The body has 10316 bytes, so with a path of
  // up to 606 bytes a limit of 65536 holds 6 pushes.
  const std::size_t bytes = path.size() + body.size();
  struct Case {
    const char* name;
    int pushes;
    std::size_t clientBytes;
    std::size_t totalBytes;
    std::size_t waiting;  // pushes taken while the first one is held
  } cases[] = {
      {"the number per client", 8, 1024 * 1024, 1024 * 1024, 8},
      {"the bytes per client", 256, 64 * 1024, 1024 * 1024, (64 * 1024) / bytes},
      {"the bytes of all clients", 256, 1024 * 1024, 64 * 1024, (64 * 1024) / bytes},
  };
  Launch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the clients because their limits hold a pointer to it, and they give their
    // bytes back to it when they are destroyed.
    listener::BodyBudget total(c.totalBytes);
    CUniviewClient::PushLimits limits{c.pushes, c.clientBytes, &total};
    RecordingCallback reports;
    std::mutex lock;
    std::condition_variable released;
    bool open = false;
    bool holding = false;
    // Blocks the receive worker inside its first alarm report, so that later pushes pile up. The
    // wait lets go of the lock while it sleeps, which is what allows the test to read holding and
    // set open.
    reports.HoldWith([&](const uv_test::Report& r) {
      if (r.code != kReportAlarms) return;
      std::unique_lock l(lock);
      holding = true;
      released.notify_all();
      released.wait_for(l, 20s, [&] { return open; });  // bounded: a failed test must still end
    });
    const auto& r = m_sim->Recorders()[0];
    auto held = std::make_unique<CUniviewClient>(r.address, r.port, "admin", kPassword, &reports, TestGuid(),
                                                 ShortTimings(), nullptr, limits);
    // A client of another link, whose pushes go nowhere while the first one holds the rest.
    RecordingCallback otherReports;
    auto other = std::make_unique<CUniviewClient>(r.address, r.port, "admin", kPassword, &otherReports,
                                                  TestGuid(), ShortTimings(), nullptr, limits);
    // Handed straight to the client, without a listener or a started session; a result of 0 means
    // the push was taken.
    ASSERT_EQ(held->OnHttpEvent(path, body), 0);
    {
      std::unique_lock l(lock);
      // The first push must have left the queue before the others are counted. The expected number
      // leaves it out, and its bytes must be free again too, or the third case would take one push
      // fewer.
      ASSERT_TRUE(released.wait_for(l, 10s, [&] { return holding; }));
    }
    std::size_t taken = 0;
    // Ten more tries than the number limit, 18 or 266 in all, so that whichever limit applies is
    // sure to be reached.
    for (int i = 0; i < c.pushes + 10; ++i) taken += held->OnHttpEvent(path, body) == 0;
    EXPECT_EQ(taken, c.waiting);
    EXPECT_LE(total.InUse(), c.totalBytes);
    // In the third case six waiting pushes use about 62000 of 65536 bytes, so the other client is
    // refused as well. In the first two the shared budget is 1 MiB, and a full queue in one client
    // must not shut out the other.
    const bool othersRefused = total.InUse() + bytes > c.totalBytes;
    EXPECT_EQ(other->OnHttpEvent(path, body) == 0, !othersRefused);
    {
      std::lock_guard l(lock);
      open = true;
    }
    released.notify_all();
    // The waiting pushes plus the one that was held: whatever was taken must also be reported.
    ASSERT_TRUE(reports.WaitForCount(kReportAlarms, static_cast<int>(c.waiting) + 1));
    // What a destroyed client still held goes back too.
    for (int i = 0; i < 3; ++i) (void)other->OnHttpEvent(path, body);
    other.reset();
    held.reset();
    // Read only after both clients are gone, when neither a queue nor a worker can still hold part
    // of the budget.
    EXPECT_EQ(total.InUse(), 0u);
  }
}

}  // namespace
