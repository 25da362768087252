// Recorders over HTTPS with pinned certificates, and no password in clear over plain HTTP: the
// whole chain with both simulators, which serve HTTPS with --tls and change their certificate
// on command, and log every request they are sent (with the scheme of its Authorization).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/config/pin_store.h"
#include "bridge/config/settings_files.h"
#include "bridge/lang/english_texts.h"
#include "bridge/shell/trust_command.h"
#include "platform/profile.h"
#include "tests/bridge_link/raysharp_chain.h"
#include "tests/bridge_link/uniview_chain.h"
#include "tests/support/program_process.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/tool_run.h"

namespace {

using namespace linktest;
namespace fs = std::filesystem;

fs::path PinFile() { return BridgeFolders{DefaultDataFolder(), {}}.PinFile(); }

trust::PinLookup PinnedRecorder(const std::string& endpoint) {
  return trust::PinStore(PinFile()).Find(trust::PinKind::kRecorder, endpoint);
}

// The requests of a simulator's log that carried an Authorization header.
template <typename Requests>
int WithAuthorization(const Requests& requests) {
  int count = 0;
  for (const Json::Value& request : requests) count += request["authorization"].isString();
  return count;
}

int TrustRecorder(const std::string& endpoint) {
  std::FILE* out = std::tmpfile();
  const char* arguments[] = {endpoint.c_str(), "--yes"};
  const int status = RunTrustCommand(trust::PinKind::kRecorder, arguments, PinFile(), NetworkProbers(), {stdin, out, out});
  std::fclose(out);
  return status;
}

bool NoteBecomes(CZELLink& link, const char* key) {
  return testsupport::WaitUntil([&] { return link.StatusNote() == BuiltInEnglishText(key); }, 10s);
}

TEST(RecorderTrust, RaysharpOverHttpsPinsItsCertificateAndGivesAnotherNoCredentials) {
  testsupport::StderrCapture trace;
  RaysharpChain chain;
  chain.addressScheme = "https://";
  ASSERT_TRUE(chain.Start({"--tls"}, "", {"--protocol-version", "8"}));
  const std::string endpoint = "127.0.0.1:" + std::to_string(chain.recorder->ApiPort());
  Json::Value stats;
  ASSERT_TRUE(chain.recorder->Command("stats", Json::objectValue, &stats));
  const std::string first = "SHA256:" + stats["tls_key"].asString();
  ASSERT_EQ(PinnedRecorder(endpoint).state, trust::PinState::kPinned);
  EXPECT_EQ(PinnedRecorder(endpoint).pin.Text(), first);
  EXPECT_GE(WithAuthorization(chain.recorder->Requests(0)), 1) << "the digest login went over TLS";

  // Another machine takes the address: another certificate, the old connections gone.
  Json::Value changed;
  ASSERT_TRUE(chain.recorder->Command("certificate", Json::objectValue, &changed));
  const std::string second = "SHA256:" + changed["keys"]["127.0.0.1"].asString();
  ASSERT_NE(second, first);
  ASSERT_TRUE(chain.Control("offline"));
  const int since = static_cast<int>(chain.recorder->Requests(0).size());
  const int refused = chain.recorder->Count("tls-refused");
  ASSERT_TRUE(chain.Control("online"));
  ASSERT_TRUE(chain.recorder->WaitForCount("tls-refused", refused + 2, 20));
  const std::string line = "Raysharp recorder https://127.0.0.1:" + std::to_string(chain.recorder->ApiPort()) +
                           ": offered a different certificate (SHA-256 fingerprint " + second + ", pinned " + first +
                           "); not connecting";
  ASSERT_TRUE(trace.WaitForLine(line, 5s));
  EXPECT_TRUE(NoteBecomes(*chain.link, "IDS_RECORDER_KEY_CHANGED"));
  EXPECT_EQ(chain.recorder->Requests(since).size(), 0u) << "not a byte of HTTP reached it";
  // zelbridge status names the refusal as the recorder side's failure (once the failed login
  // has ended, a moment after the handshake's trace line).
  std::string words;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        words = chain.link->Health()->Snapshot().recorderError.words;
        return words.find("offered a different certificate") != std::string::npos;
      },
      10s))
      << words;
  EXPECT_EQ(trace.LinesWith("offered a different certificate").size(), 1u);

  // Trusted by the administrator, the same client logs in at its next try.
  const int logins = chain.recorder->Count("login-ok");
  ASSERT_EQ(TrustRecorder("https://" + endpoint), 0);
  EXPECT_EQ(PinnedRecorder(endpoint).pin.Text(), second);
  ASSERT_TRUE(chain.recorder->WaitForCount("login-ok", logins + 1, 20));
  EXPECT_GE(WithAuthorization(chain.recorder->Requests(since)), 1);
}

TEST(RecorderTrust, UniviewOverHttpsPinsItsCertificateWhilePushesStayOnTheListener) {
  testsupport::StderrCapture trace;
  UniviewChain chain;
  chain.addressScheme = "https://";
  ASSERT_TRUE(chain.Start(1, {"--tls"}));
  const sim::SimEndpoint recorder = chain.recorders->Recorders()[0];
  const std::string endpoint = recorder.address + ":" + std::to_string(recorder.port);
  ASSERT_EQ(PinnedRecorder(endpoint).state, trust::PinState::kPinned);
  // Pushes come over plain HTTP to the listener and are routed by the sender's address.
  ASSERT_TRUE(chain.NextWhere(0, StatusIs({}, {3})));
  ASSERT_TRUE(chain.Push(0, "MotionAlarmOn", 2));
  ASSERT_TRUE(chain.NextWhere(0, StatusIs({2}, {3})));

  Json::Value changed;
  ASSERT_TRUE(chain.recorders->Command("certificate", Json::objectValue, &changed));
  const int refused = chain.recorders->Count(0, "tls-refused");
  // Its connections end at once, and it comes back with the new certificate.
  Json::Value reboot;
  reboot["seconds"] = 0.2;
  ASSERT_TRUE(chain.recorders->Command("reboot", reboot));
  const int since = static_cast<int>(chain.recorders->Requests(0, false).size());
  ASSERT_TRUE(chain.recorders->WaitForCount(0, "tls-refused", refused + 2, 20));
  ASSERT_TRUE(trace.WaitForLine("Uniview recorder https://" + endpoint + ": offered a different certificate", 5s));
  EXPECT_TRUE(NoteBecomes(*chain.legs[0]->link, "IDS_RECORDER_KEY_CHANGED"));
  const std::vector<Json::Value> after = chain.recorders->Requests(0, false);
  EXPECT_EQ(after.size(), static_cast<size_t>(since)) << "not a byte of HTTP reached it";
  // One line for the refusal, not one per try.
  EXPECT_EQ(trace.LinesWith("offered a different certificate").size(), 1u);

  const int subscriptions = chain.recorders->Count(0, "subscribe");
  ASSERT_EQ(TrustRecorder(endpoint), 0);
  ASSERT_TRUE(chain.WaitForSubscription(0, subscriptions));
  ASSERT_TRUE(chain.Push(0, "MotionAlarmOff", 2));
  ASSERT_TRUE(chain.NextWhere(0, StatusIs({}, {3})));
}

// Over plain HTTP the Uniview client answers Digest only: a recorder that asks for Basic gets
// nothing, unless ZELBridge.ini allows it Basic; inside TLS Basic is answered.
TEST(RecorderTrust, BasicIsAnsweredInsideTlsOrWhereAllowedOnly) {
  struct Case {
    const char* name;
    const char* scheme;
    bool allowed;
    bool answered;
  };
  for (const Case& c : {Case{"plain HTTP", "", false, false}, Case{"plain HTTP, allowed", "", true, true},
                        Case{"HTTPS", "https://", false, true}}) {
    SCOPED_TRACE(c.name);
    testsupport::StderrCapture trace;
    UniviewChain chain;
    chain.addressScheme = c.scheme;
    if (c.allowed) {
      fs::create_directories(DefaultDataFolder());
      ASSERT_TRUE(platform::WritePrivateProfileString("Recorders", "AllowBasicOverHttp", "192.0.2.1, 127.0.0.2",
                                                      BridgeFolders{DefaultDataFolder(), {}}.BridgeIniFile()));
    }
    std::vector<std::string> simArgs = {"--auth", "basic"};
    if (*c.scheme != '\0') simArgs.push_back("--tls");
    ASSERT_TRUE(chain.Start(1, simArgs, {"--protocol-version", "8"}, /*waitForRegistration=*/c.answered));
    if (c.answered) {
      int basic = 0;
      for (const Json::Value& request : chain.recorders->Requests(0, false)) {
        basic += request["authorization"].asString() == "basic";
      }
      EXPECT_GE(basic, 3) << "device, channels, storage and subscription with Basic";
      continue;
    }
    // Refused: two tries, neither with credentials.
    ASSERT_TRUE(chain.recorders->WaitForCount(0, "challenge", 2, 20));
    for (const Json::Value& request : chain.recorders->Requests(0, false)) {
      EXPECT_TRUE(request["authorization"].isNull()) << request.toStyledString();
    }
    ASSERT_TRUE(trace.WaitForLine(
        "Uniview recorder 127.0.0.2:" + std::to_string(chain.recorders->Recorders()[0].port) +
            ": the recorder asks for the password in clear; use https:// or allow Basic for it",
        5s));
    EXPECT_EQ(trace.LinesWith("asks for the password in clear").size(), 1u);
    EXPECT_TRUE(NoteBecomes(*chain.legs[0]->link, "IDS_RECORDER_PASSWORD_IN_CLEAR"));
  }
}

// A certificate the system's trust store vouches for (here a test authority through
// SSL_CERT_FILE) is accepted for its name, and the pin follows its renewal; one for another
// name is not.
class TrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_folder);
    ASSERT_TRUE(OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-days", "2", "-subj", "/CN=Test Authority", "-keyout", Path("ca.key"), "-out",
                         Path("ca.pem")}));
    for (const auto& [name, address] : {std::pair{"first", "127.0.0.1"}, std::pair{"renewed", "127.0.0.1"},
                                        std::pair{"other", "127.0.0.9"}}) {
      std::ofstream(m_folder / (std::string(name) + ".ext"))
          << "subjectAltName=IP:" << address << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
      ASSERT_TRUE(OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                           std::string("/CN=") + address, "-keyout", Path(name + std::string(".key")), "-out",
                           Path(name + std::string(".csr"))}));
      ASSERT_TRUE(OpenSsl({"x509", "-req", "-in", Path(name + std::string(".csr")), "-CA", Path("ca.pem"), "-CAkey",
                           Path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                           Path(name + std::string(".ext")), "-out", Path(name + std::string(".pem"))}));
    }
    ::setenv("SSL_CERT_FILE", Path("ca.pem").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(m_folder);
  }

  std::string Path(const std::string& name) const { return (m_folder / name).string(); }
  bool OpenSsl(const std::vector<std::string>& args) {
    const testsupport::ToolRun run = testsupport::RunTool("/usr/bin/openssl", args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.exitCode == 0;
  }
  Json::Value Certificate(RaysharpChain& chain, const std::string& name) {
    Json::Value args;
    args["cert"] = Path(name + ".pem");
    args["key"] = Path(name + ".key");
    Json::Value reply;
    EXPECT_TRUE(chain.recorder->Command("certificate", args, &reply));
    // The connections made under the old certificate go.
    EXPECT_TRUE(chain.Control("offline"));
    EXPECT_TRUE(chain.Control("online"));
    return reply;
  }

  fs::path m_folder = fs::temp_directory_path() / ("qb-trust-store-" + std::to_string(::getpid()));
};

TEST_F(TrustStore, ACertificateOfTheRightNameIsAcceptedAndThePinFollowsItsRenewal) {
  testsupport::StderrCapture trace;
  RaysharpChain chain;
  chain.addressScheme = "https://";
  ASSERT_TRUE(chain.Start({"--tls", "--cert", Path("first.pem"), "--key", Path("first.key")}, "",
                          {"--protocol-version", "8"}));
  const std::string endpoint = "127.0.0.1:" + std::to_string(chain.recorder->ApiPort());
  Json::Value stats;
  ASSERT_TRUE(chain.recorder->Command("stats", Json::objectValue, &stats));
  EXPECT_EQ(PinnedRecorder(endpoint).pin.Text(), "SHA256:" + stats["tls_key"].asString());

  const std::string renewed = "SHA256:" + Certificate(chain, "renewed")["keys"]["127.0.0.1"].asString();
  // Every event check takes a connection of its own: two of them went through the handshake.
  const int checks = chain.recorder->Count("/API/Event/Check");
  ASSERT_TRUE(chain.recorder->WaitForCount("/API/Event/Check", checks + 2, 20)) << "the renewed certificate is accepted";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return PinnedRecorder(endpoint).pin.Text() == renewed; }, 5s));
  EXPECT_EQ(chain.recorder->Count("tls-refused"), 0);
  EXPECT_TRUE(trace.WaitForLine("the system's trust store vouches for the new certificate", 5s));

  const int refused = chain.recorder->Count("tls-refused");
  const int since = static_cast<int>(chain.recorder->Requests(0).size());
  Certificate(chain, "other");
  ASSERT_TRUE(chain.recorder->WaitForCount("tls-refused", refused + 1, 20)) << "another name's certificate is not";
  EXPECT_EQ(WithAuthorization(chain.recorder->Requests(since)), 0);
  EXPECT_EQ(PinnedRecorder(endpoint).pin.Text(), renewed);
}

}  // namespace
