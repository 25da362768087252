// The web request client against the Uniview-family recorder simulator on 127.0.0.x.
#include "bridge/recorders/web_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/config/pin_store.h"
#include "bridge/recorders/lapi_documents.h"
#include "tests/support/temp_folder.h"
#include "tools/uniview-sim/sim_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "sim-pass-2";

// Launch has to come first in a test that uses Recorder, Open or Set, since they dereference
// m_sim. Recorder is the first of the simulator's recorders, the one that index 0 names in Count
// and Requests.
class WebClientTest : public ::testing::Test {
 protected:
  void Launch(std::vector<std::string> args = {}) {
    std::string error;
    // A second Launch in the same test starts the new simulator before the assignment destroys the
    // old one.
    m_sim = sim::UniviewSim::Launch(args, "", &error);
    ASSERT_TRUE(m_sim) << error;
  }
  const sim::UniviewSim::Recorder& Recorder() const { return m_sim->Recorders()[0]; }
  bool Open(CWebClientV2& web, const char* password = kPassword) {
    return web.Open(Recorder().address, Recorder().port, kUser, password);
  }
  // Sends one option as a "set" command: Set("odd_status", true) passes the arguments
  // {"odd_status": true}.
  bool Set(const char* option, Json::Value value) {
    Json::Value args;
    args[option] = value;
    return m_sim->Command("set", args);
  }

  // Being a fixture member, it outlives the clients, which are locals of the test bodies.
  std::unique_ptr<sim::UniviewSim> m_sim;
};

// Four requests go through one client. Were the digest state lost between them, the simulator
// would count four challenges instead of one.
TEST_F(WebClientTest, DigestStateCarriesOverFromRequestToRequest) {
  Launch();
  CWebClientV2 web;
  ASSERT_TRUE(Open(web));
  for (int i = 0; i < 4; ++i) {
    WebReply reply = web.Get(lapi::kDeviceInfoPath);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(reply.status, 200);
    UniviewDeviceInfo info;
    EXPECT_TRUE(lapi::ParseDeviceInfoAnswer(reply.body, info)) << reply.body;
    EXPECT_EQ(info.DeviceName, "NVR-Sim");
  }
  // One challenge for the first request; the others carried the nonce on.
  EXPECT_EQ(m_sim->Count(0, "challenge"), 1);
  EXPECT_EQ(m_sim->Count(0, "device"), 4);
}

// The simulator's record is compared with the expected rows by position, so the calls and the rows
// must stay in the same order. The reference from the POST's answer serves as the path of the PUT
// and the DELETE.
TEST_F(WebClientTest, VerbsBodiesAndTheSingleAddedHeader) {
  Launch();
  CWebClientV2 web;
  ASSERT_TRUE(Open(web));
  std::string subscribe = lapi::SubscriptionBody("127.0.0.1", 24000, 300, 3);
  WebReply created = web.Post(lapi::kSubscriptionPath, subscribe);
  ASSERT_TRUE(created.answered);
  lapi::SubscriptionAnswer answer = lapi::ParseSubscriptionAnswer(created.body);
  ASSERT_TRUE(answer.accepted) << created.body;
  EXPECT_TRUE(web.Put(answer.reference, lapi::RenewalBody(300)).answered);
  EXPECT_TRUE(web.Delete(answer.reference).answered);
  EXPECT_TRUE(web.Post("/LAPI/V1.0/Nothing", "").answered);
  EXPECT_TRUE(web.Get(lapi::kChannelsPath).answered);

  struct Expected {
    const char* method;
    std::string path;
    std::string body;
    // Follows the verb and not the body: the POST with an empty body still has a JSON content
    // type, while GET and DELETE have none.
    bool json;
  } expected[] = {
      {"POST", std::string(lapi::kSubscriptionPath), subscribe, true},
      {"PUT", answer.reference, lapi::RenewalBody(300), true},
      {"DELETE", answer.reference, "", false},
      {"POST", "/LAPI/V1.0/Nothing", "", true},
      {"GET", std::string(lapi::kChannelsPath), "", false},
  };
  // Five calls give five entries although the first call also drew a challenge: the unauthorized
  // try is not listed here. Passing false as the second argument, as later tests do, lists such
  // tries too.
  std::vector<Json::Value> requests = m_sim->Requests(0);
  ASSERT_EQ(requests.size(), std::size(expected));
  for (size_t i = 0; i < requests.size(); ++i) {
    const Json::Value& r = requests[i];
    EXPECT_EQ(r["method"].asString(), expected[i].method) << i;
    EXPECT_EQ(r["path"].asString(), expected[i].path) << i;
    EXPECT_EQ(r["body"].asString(), expected[i].body) << i;
    if (expected[i].json) {
      EXPECT_EQ(r["content_type"].asString(), "application/json") << i;
    } else {
      EXPECT_TRUE(r["content_type"].isNull()) << i;
    }
    // libcurl can add an Expect header of its own to a request with a body; none may reach the
    // recorder.
    EXPECT_TRUE(r["expect"].isNull()) << i;
    EXPECT_TRUE(r["cookie"].isNull()) << i;
    EXPECT_EQ(r["user_agent"].asString(), "WebClientV2") << i;
    EXPECT_EQ(r["authorization"].asString(), "digest") << i;
  }
}

TEST_F(WebClientTest, AnyStatusReturnsItsBody) {
  Launch();
  CWebClientV2 web;
  ASSERT_TRUE(Open(web, "wrong"));
  WebReply refused = web.Get(lapi::kDeviceInfoPath);
  // answered means that an HTTP reply arrived, whatever its status, so a refused login still
  // counts as answered.
  ASSERT_TRUE(refused.answered);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "<html><body>401 Unauthorized</body></html>");

  // Opening the same client again replaces the wrong password, and the next request gets through
  // with the right one.
  ASSERT_TRUE(Open(web));
  ASSERT_TRUE(Set("odd_status", true));
  WebReply odd = web.Get(lapi::kDeviceInfoPath);
  ASSERT_TRUE(odd.answered);
  EXPECT_EQ(odd.status, 599);
  UniviewDeviceInfo info;
  EXPECT_TRUE(lapi::ParseDeviceInfoAnswer(odd.body, info));
}

TEST_F(WebClientTest, StaleNonceRefusedWithoutChallengeNeedsAFreshExchange) {
  Launch();
  CWebClientV2 web;
  ASSERT_TRUE(Open(web));
  ASSERT_TRUE(web.Get(lapi::kDeviceInfoPath).answered);
  ASSERT_TRUE(m_sim->Command("stale"));

  // This refusal comes as status 599 with the reason in the body and no challenge, so libcurl has
  // nothing to react to and the caller must look at the response code.
  WebReply stale = web.Get(lapi::kDeviceInfoPath);
  ASSERT_TRUE(stale.answered);
  EXPECT_EQ(stale.status, 599);
  EXPECT_EQ(lapi::ResponseCodeOf(stale.body), lapi::kResponseNotAuthorized);
  // The handle would go on sending the stale nonce.
  EXPECT_EQ(lapi::ResponseCodeOf(web.Get(lapi::kDeviceInfoPath).body), lapi::kResponseNotAuthorized);

  web.RestartAuthentication();
  WebReply fresh = web.Get(lapi::kDeviceInfoPath);
  ASSERT_TRUE(fresh.answered);
  EXPECT_EQ(lapi::ResponseCodeOf(fresh.body), lapi::kResponseSucceeded);
  // One challenge for the first request and one after the restart; the two stale refusals in
  // between added none.
  EXPECT_EQ(m_sim->Count(0, "challenge"), 2);
  // The reset kept what a request needs.
  EXPECT_TRUE(lapi::ParseSubscriptionAnswer(
                  web.Post(lapi::kSubscriptionPath, lapi::SubscriptionBody("127.0.0.1", 9, 60, 3)).body)
                  .accepted);
}

// With this option the stale nonce is refused by a 401 that carries a challenge. libcurl repeats
// the request with the new nonce within the same Get, so the caller sees 200 and no restart is
// needed.
TEST_F(WebClientTest, StaleNonceWithAChallengeIsAnsweredByLibcurl) {
  Launch({"--stale-nonce", "401"});
  CWebClientV2 web;
  ASSERT_TRUE(Open(web));
  ASSERT_TRUE(web.Get(lapi::kDeviceInfoPath).answered);
  ASSERT_TRUE(m_sim->Command("stale"));
  WebReply reply = web.Get(lapi::kDeviceInfoPath);
  ASSERT_TRUE(reply.answered);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(m_sim->Count(0, "stale"), 1);
}

// An old device allowed Basic over plain HTTP gets it, and only when it asks.
TEST_F(WebClientTest, BasicChallengeIsAnsweredWhereAllowed) {
  Launch({"--auth", "basic"});
  CWebClientV2 web;
  RecorderTrust allowed;
  allowed.basicOverHttpAllowed = true;
  ASSERT_TRUE(web.Open(Recorder().address, Recorder().port, kUser, kPassword, allowed));
  WebReply reply = web.Get(lapi::kDeviceInfoPath);
  ASSERT_TRUE(reply.answered);
  EXPECT_EQ(reply.status, 200);
  std::vector<Json::Value> requests = m_sim->Requests(0, /*authorizedOnly=*/false);
  // One Get makes two requests: the first without credentials, the second in answer to the Basic
  // challenge.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0]["authorization"].isNull());  // credentials only when asked for
  EXPECT_EQ(requests[1]["authorization"].asString(), "basic");
}

TEST_F(WebClientTest, LimitsEndATransferWithoutAnAnswer) {
  Launch();
  WebLimits limits;
  limits.totalTimeoutMs = 400;
  CWebClientV2 web(limits);
  ASSERT_TRUE(Open(web));
  Json::Value delay;
  delay["path"] = std::string(lapi::kChannelsPath);
  delay["seconds"] = 5;
  ASSERT_TRUE(m_sim->Command("delay", delay));
  auto start = Clock::now();
  WebReply slow = web.Get(lapi::kChannelsPath);
  EXPECT_FALSE(slow.answered);
  EXPECT_TRUE(slow.body.empty());
  EXPECT_EQ(slow.failure, "timed out");
  // Well under the 5 s delay, so the 400 ms limit ended the transfer and not the recorder's late
  // answer.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));

  CWebClientV2 capped;
  ASSERT_TRUE(Open(capped));
  // The padding alone is 4 * 1024 * 1024 = 4194304 bytes, the whole default limit, and the
  // answer's own text comes on top. With 3 MiB of padding below, the same answer fits.
  ASSERT_TRUE(Set("pad_bytes", 4 * 1024 * 1024));
  WebReply large = capped.Get(lapi::kDeviceInfoPath);
  EXPECT_FALSE(large.answered);
  EXPECT_EQ(large.failure, "answer larger than 4194304 bytes");
  ASSERT_TRUE(Set("pad_bytes", 3 * 1024 * 1024));
  EXPECT_TRUE(capped.Get(lapi::kDeviceInfoPath).answered);
}

// Abandon cuts a transfer short at once; while the flag stays set a request ends before a byte
// is sent; a request made not to be abandoned runs to its end.
TEST_F(WebClientTest, AbandonEndsATransferInProgress) {
  Launch();
  // Declared before the client, which holds its address, so that it is destroyed after it.
  std::atomic<bool> abandon{false};
  CWebClientV2 web({}, &abandon);
  ASSERT_TRUE(Open(web));
  const std::string deviceGet = "GET /LAPI/V1.0/System/DeviceInfo";
  ASSERT_TRUE(web.Get(lapi::kDeviceInfoPath).answered);  // the digest exchange is done
  Json::Value delay;
  delay["path"] = std::string(lapi::kDeviceInfoPath);
  delay["seconds"] = 20;
  ASSERT_TRUE(m_sim->Command("delay", delay));
  const int before = m_sim->Count(0, deviceGet);
  // Get blocks the test thread, so the abandoning has to come from another one.
  std::thread stopper([&] {
    // The request has reached the recorder, or the limit is over: either way the test sees it.
    (void)m_sim->WaitForCount(0, deviceGet, before + 1, 10);
    // Set before the call, so the flag already holds when Abandon acts on the transfer.
    abandon = true;
    web.Abandon();
  });
  auto start = Clock::now();
  WebReply cut = web.Get(lapi::kDeviceInfoPath);
  EXPECT_FALSE(cut.answered);
  // 8 s is below both the 20 s delay and the stopper's 10 s wait, so neither a full answer nor a
  // request that never reached the recorder can pass.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  stopper.join();

  const int sent = m_sim->Count(0, deviceGet);
  EXPECT_FALSE(web.Get(lapi::kDeviceInfoPath).answered);
  // An unchanged count shows that the second Get ended without reaching the recorder.
  EXPECT_EQ(m_sim->Count(0, deviceGet), sent);

  // Held at the recorder while Abandon is called, with the flag still set: answered all the same.
  delay["path"] = std::string(lapi::kSubscriptionPath);
  delay["seconds"] = 2;
  ASSERT_TRUE(m_sim->Command("delay", delay));
  std::thread insister([&] {
    (void)m_sim->WaitForCount(0, "POST " + std::string(lapi::kSubscriptionPath), 1, 10);
    web.Abandon();
  });
  // The 2 s delay leaves the insister time to call Abandon while this request is held. The flag is
  // still true from above, so it is the last argument that lets the request finish.
  WebReply kept = web.Post(lapi::kSubscriptionPath, lapi::SubscriptionBody("127.0.0.1", 24000, 300, 3),
                           /*abandonable=*/false);
  insister.join();
  EXPECT_TRUE(kept.answered) << kept.failure;
  EXPECT_EQ(kept.status, 200);
}

// A started PUT returns before its answer and hands the reply over where the transfer ends,
// leaving the handle and its digest state to the next request; an abandoned one hands over no
// answer, and one without a session says so at once.
TEST_F(WebClientTest, StartedPutHandsItsReplyOverWhenItEnds) {
  Launch();
  std::atomic<bool> abandon{false};
  CWebClientV2 web({}, &abandon);
  auto start = [&web](const std::string& path) {
    // A promise can be moved but not copied. Shared ownership lets a copyable callback hold it and
    // keeps it alive after this lambda has returned, until the reply comes.
    auto promise = std::make_shared<std::promise<WebReply>>();
    std::future<WebReply> reply = promise->get_future();
    web.PutStarted(path, lapi::RenewalBody(300), [promise](WebReply r) { promise->set_value(std::move(r)); });
    return reply;
  };
  // The callback runs even when there is no session; without that, get() would wait forever.
  EXPECT_EQ(start("/LAPI/V1.0/System/Event/Subscription/1").get().failure, "no session");

  ASSERT_TRUE(Open(web));
  WebReply created = web.Post(lapi::kSubscriptionPath, lapi::SubscriptionBody("127.0.0.1", 24000, 300, 3));
  lapi::SubscriptionAnswer answer = lapi::ParseSubscriptionAnswer(created.body);
  ASSERT_TRUE(answer.accepted) << created.body;
  Json::Value delay;
  delay["path"] = answer.reference;
  delay["seconds"] = 2;
  ASSERT_TRUE(m_sim->Command("delay", delay));
  std::future<WebReply> renewal = start(answer.reference);
  // Held at the recorder for 2 s: the call came back without it.
  EXPECT_EQ(renewal.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  WebReply renewed = renewal.get();
  ASSERT_TRUE(renewed.answered) << renewed.failure;
  EXPECT_EQ(renewed.status, 200);
  EXPECT_TRUE(lapi::ParseRenewalAnswer(renewed.body, answer.reference)) << renewed.body;
  ASSERT_TRUE(web.Get(lapi::kDeviceInfoPath).answered);
  // The POST, the started PUT and the Get all ran on the digest state of a single challenge.
  EXPECT_EQ(m_sim->Count(0, "challenge"), 1);

  delay["seconds"] = 30;
  ASSERT_TRUE(m_sim->Command("delay", delay));
  const std::string put = "PUT " + answer.reference;
  const int sent = m_sim->Count(0, put);
  std::future<WebReply> held = start(answer.reference);
  // Waits until the PUT is at the recorder, so that Abandon meets a transfer in progress and not
  // one yet to start.
  ASSERT_TRUE(m_sim->WaitForCount(0, put, sent + 1, 10));
  abandon = true;
  web.Abandon();
  // get() returns once the callback has run, so this also shows that an abandoned transfer still
  // reports its end.
  EXPECT_FALSE(held.get().answered);
}

// Clients share the process's transfer loop: no descriptors of their own beyond their
// connection, which stays open from request to request however many clients there are.
TEST_F(WebClientTest, ClientsShareOneLoopAndKeepTheirConnections) {
  constexpr int kClients = 24;
  Launch({"--recorders", std::to_string(kClients)});
  // The directory iterator has a descriptor of its own open while it counts. It is in both counts
  // and cancels out in the difference.
  auto openDescriptors = [] {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  };
  // Asks for the figure over all the recorders, as each client below talks to a different one.
  auto connections = [&] {
    Json::Value args, stats;
    args["recorder"] = "all";
    EXPECT_TRUE(m_sim->Command("stats", args, &stats));
    return stats["connections"].asInt();
  };
  // Another client of the loop that stays: the loop's own descriptors are there before.
  CWebClientV2 first;
  // Baselines, taken after the first client exists; the checks below look at the growth alone.
  const int connected = connections();
  const int before = openDescriptors();
  std::vector<std::unique_ptr<CWebClientV2>> clients;
  // Clients are opened in round 0 and reused in the next two, so 24 * 3 = 72 requests may add no
  // more than 24 connections.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kClients; ++i) {
      if (round == 0) {
        clients.push_back(std::make_unique<CWebClientV2>());
        const auto& r = m_sim->Recorders()[static_cast<size_t>(i)];
        ASSERT_TRUE(clients.back()->Open(r.address, r.port, kUser, kPassword));
      }
      WebReply reply = clients[static_cast<size_t>(i)]->Get(lapi::kDeviceInfoPath);
      ASSERT_TRUE(reply.answered) << i << ": " << reply.failure;
      EXPECT_EQ(reply.status, 200);
    }
  }
  const int after = openDescriptors();
  EXPECT_LE(after - before, kClients);  // one connection each
  EXPECT_EQ(connections() - connected, kClients);
}

TEST_F(WebClientTest, UnreachableOrClosedGivesNoAnswer) {
  Launch();
  CWebClientV2 web;
  // Open succeeds though the port is closed: it does not try to connect, and the failure shows in
  // the first request.
  ASSERT_TRUE(web.Open(Recorder().address, 1, kUser, kPassword));  // nothing listens there
  WebReply refused = web.Get(lapi::kDeviceInfoPath);
  EXPECT_FALSE(refused.answered);
  EXPECT_EQ(refused.failure, "Connection refused");

  ASSERT_TRUE(Open(web));
  web.Close();
  EXPECT_FALSE(web.IsOpen());
  WebReply closed = web.Get(lapi::kDeviceInfoPath);
  EXPECT_FALSE(closed.answered);
  EXPECT_EQ(closed.failure, "no session");
  // Neither the refused request nor the one after Close reached the simulator.
  EXPECT_EQ(m_sim->Count(0, "GET /LAPI/V1.0/System/DeviceInfo"), 0);
}

// No simulator is launched: Open judges the host by its text. The characters /, @, ? and # would
// start another part of the URL, and a line break could start another header.
TEST_F(WebClientTest, OpenRefusesHostsThatWouldChangeTheUrl) {
  CWebClientV2 web;
  for (const char* host : {"", "127.0.0.2/x", "user@127.0.0.2", "127.0.0.2?a", "127.0.0.2#",
                           "a b", "127.0.0.2\r\nX: y"}) {
    EXPECT_FALSE(web.Open(host, 80, kUser, kPassword)) << host;
    EXPECT_FALSE(web.IsOpen());
  }
  EXPECT_TRUE(web.Open("recorder-7.site.example", 80, kUser, kPassword));
  EXPECT_TRUE(web.Open("::1", 80, kUser, kPassword));
  EXPECT_TRUE(web.Open("https://recorder-7.site.example", 443, kUser, kPassword));
  // The port has its own parameter, so a host that also names one is refused, even when the two
  // agree.
  EXPECT_FALSE(web.Open("https://127.0.0.2:443", 443, kUser, kPassword));
}

// Basic carries the password as it stands: answered inside TLS, or over plain HTTP only where
// the recorder is allowed it; otherwise the recorder gets no credentials and the reply says why.
TEST_F(WebClientTest, BasicIsAnsweredOnlyInsideTlsOrWhereAllowed) {
  struct Case {
    const char* name;
    bool tls;
    bool allowed;
    long status;
    bool refused;
    const char* authorization;  // of the last request the recorder saw; null: none
  };
  const Case cases[] = {
      {"plain HTTP", false, false, 401, true, nullptr},
      {"plain HTTP, allowed", false, true, 200, false, "basic"},
      {"HTTPS", true, false, 200, false, "basic"},
  };
  // Made once outside the loop, so the cases share one folder that outlives their pin stores.
  testsupport::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--auth", "basic"};
    if (c.tls) args.push_back("--tls");
    Launch(args);
    RecorderTrust given;
    given.pins = std::make_shared<trust::PinStore>(folder / "ZELBridge.pins");
    given.basicOverHttpAllowed = c.allowed;
    CWebClientV2 web;
    ASSERT_TRUE(web.Open((c.tls ? "https://" : "") + Recorder().address, Recorder().port, kUser, kPassword, given,
                         "test recorder"));
    // The second round shows that the outcome lasts: a refused recorder is refused again, and
    // still gets no credentials.
    for (int i = 0; i < 2; ++i) {
      WebReply reply = web.Get(lapi::kDeviceInfoPath);
      ASSERT_TRUE(reply.answered) << reply.failure;
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.trustProblem == RecorderTrustProblem::kPasswordInClear, c.refused);
    }
    // Unauthorized requests have to be included, or the refused case would have nothing to check.
    const std::vector<Json::Value> requests = m_sim->Requests(0, false);
    ASSERT_FALSE(requests.empty());
    if (c.authorization == nullptr) {
      for (const Json::Value& request : requests) EXPECT_TRUE(request["authorization"].isNull());
    } else {
      // The last request is the one to check, because the first goes out without credentials until
      // the recorder asks.
      EXPECT_EQ(requests.back()["authorization"].asString(), c.authorization);
    }
  }
}

}  // namespace
