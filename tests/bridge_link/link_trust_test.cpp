// Station keys pinned on first use: a real link against zel-station processes that present
// chosen keys (--key FILE) on one port, one after another, as an impostor taking over the
// station's address would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bridge/config/pin_store.h"
#include "bridge/config/settings_files.h"
#include "bridge/lang/english_texts.h"
#include "bridge/shell/trust_command.h"
#include "bridge/support/window_messages.h"
#include "libs/qbcrypto/qb_key_pair.h"
#include "tests/bridge_link/link_harness.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace linktest;
namespace fs = std::filesystem;

trust::Fingerprint KeyOf(const fs::path& pem) {
  std::optional<qbcrypto::QbKeyPair> key = qbcrypto::QbKeyPair::LoadPem(pem);
  EXPECT_TRUE(key);
  return trust::FingerprintOfKey(key ? key->PublicKeyDer() : std::vector<uint8_t>{});
}

class LinkTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    m_harness.m_timings.reconnectPauseMs = 200;
    m_harness.m_timings.helloWaitMs = 500;
    // The impostor's key: another one than the harness's station key.
    static const std::optional<qbcrypto::QbKeyPair> other = qbcrypto::QbKeyPair::Generate(2048);
    ASSERT_TRUE(other && other->SavePem(m_harness.m_root / "impostor.pem"));
  }

  fs::path PinFile() const { return BridgeFolders{DefaultDataFolder(), {}}.PinFile(); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(m_port); }

  // The real station (the harness key) on a free port, and a link that logs in there.
  void LogInOnce() {
    ASSERT_TRUE(m_harness.StartStation(m_station));
    m_port = m_station.Port();
    m_link = m_harness.StartLink(m_port);
    ASSERT_TRUE(m_link);
    auto login = m_station.WaitForType("login", 10s);
    ASSERT_TRUE(login);
    ASSERT_EQ((*login)["result"].asInt(), 0);
  }

  // The station at the same port is replaced by another process with these options.
  void Replace(station::StationProcess& next, std::vector<std::string> options) {
    m_station.Stop();
    options.insert(options.end(), {"--port", std::to_string(m_port)});
    ASSERT_TRUE(m_harness.StartStation(next, options));
  }

  trust::PinLookup Pinned() { return trust::PinStore(PinFile()).Find(trust::PinKind::kStation, Endpoint()); }

  testsupport::StderrCapture m_trace;
  LinkHarness m_harness;
  station::StationProcess m_station;
  uint16_t m_port = 0;
  std::unique_ptr<CZELLink> m_link;
};

TEST_F(LinkTrust, PinsTheFirstKeyAndGivesAnImpostorNoLoginUntilTrusted) {
  LogInOnce();
  ASSERT_TRUE(m_trace.WaitForLine("pinned the key of station " + Endpoint(), 5s));
  const trust::Fingerprint real = KeyOf(m_harness.m_root / "station.pem");
  ASSERT_EQ(Pinned().state, trust::PinState::kPinned);
  EXPECT_EQ(Pinned().pin, real);

  station::StationProcess impostor;
  Replace(impostor, {"--key", (m_harness.m_root / "impostor.pem").string()});
  const trust::Fingerprint offered = KeyOf(m_harness.m_root / "impostor.pem");
  // Several tries, each a hello and nothing more.
  size_t at = 0;
  ASSERT_TRUE(impostor.WaitForType("hello", 10s, 0, &at));
  ASSERT_TRUE(impostor.WaitForType("hello", 10s, at + 1, &at));
  ASSERT_TRUE(impostor.WaitForType("hello", 10s, at + 1, &at));
  EXPECT_FALSE(impostor.WaitForType("login", 0ms)) << "no login bytes reach the impostor";
  const std::string line = "station " + Endpoint() + " offered a different key (SHA-256 fingerprint " +
                           offered.Text() + ", pinned " + real.Text() + "); not logging in";
  ASSERT_TRUE(m_trace.WaitForLine(line, 5s));
  EXPECT_EQ(m_trace.LinesWith("offered a different key").size(), 1u) << "traced once";
  EXPECT_EQ(m_link->StatusNote(), BuiltInEnglishText("IDS_STATION_KEY_CHANGED"));
  EXPECT_TRUE(m_harness.WaitForPost(UM_LINKNOTE, -1, 1s));
  // zelbridge status shows the same words as the station side's failure.
  const health::LinkHealthSnapshot status = m_link->Health()->Snapshot();
  EXPECT_EQ(status.stationError.words, line);
  EXPECT_EQ(status.stationError.kind, health::FailureKind::kRefused);

  // The administrator checks the new key and trusts it; the running link logs in at its next try.
  std::FILE* out = std::tmpfile();
  const std::string endpoint = Endpoint();
  const char* arguments[] = {endpoint.c_str(), "--yes"};
  ASSERT_EQ(RunTrustCommand(trust::PinKind::kStation, arguments, PinFile(), NetworkProbers(), {stdin, out, out}), 0);
  EXPECT_EQ(Pinned().pin, offered);
  auto login = impostor.WaitForType("login", 10s, at);
  ASSERT_TRUE(login);
  EXPECT_EQ(Text(*login, "form"), "encrypted");
  EXPECT_EQ((*login)["result"].asInt(), 0);
  std::fclose(out);
}

TEST_F(LinkTrust, PinsOutliveTheLinkThatMadeThem) {
  LogInOnce();
  ASSERT_TRUE(m_trace.WaitForLine("pinned the key of station", 5s));
  m_link.reset();  // the bridge ends

  station::StationProcess impostor;
  Replace(impostor, {"--key", (m_harness.m_root / "impostor.pem").string()});
  m_link = m_harness.StartLink(m_port);  // and starts again
  ASSERT_TRUE(m_link);
  size_t at = 0;
  ASSERT_TRUE(impostor.WaitForType("hello", 10s, 0, &at));
  ASSERT_TRUE(impostor.WaitForType("hello", 10s, at + 1, &at));
  EXPECT_FALSE(impostor.WaitForType("login", 0ms));
  ASSERT_TRUE(m_trace.WaitForLine("offered a different key", 5s));
  // The first connection's refusal leaves its own note, not "cannot connect".
  EXPECT_EQ(m_link->StatusNote(), BuiltInEnglishText("IDS_STATION_KEY_CHANGED"));
}

// No silent fall-back, also across a restart: a station whose key is pinned and that offers none
// (no hello answer, a hello the link ignores) never gets the plain login.
TEST_F(LinkTrust, APinnedStationThatOffersNoKeyGetsNoPlainLogin) {
  const std::vector<std::vector<std::string>> silences = {{"--silent"}, {"--hello-status", "3"}};
  LogInOnce();
  ASSERT_TRUE(m_trace.WaitForLine("pinned the key of station", 5s));
  const trust::Fingerprint real = KeyOf(m_harness.m_root / "station.pem");
  for (const auto& silence : silences) {
    SCOPED_TRACE(silence.front());
    m_link.reset();
    station::StationProcess silent;
    Replace(silent, silence);
    const size_t from = m_trace.LineCount();
    m_link = m_harness.StartLink(m_port);
    ASSERT_TRUE(m_link);
    size_t at = 0;
    ASSERT_TRUE(silent.WaitForType("hello", 10s, 0, &at));
    ASSERT_TRUE(silent.WaitForType("hello", 10s, at + 1, &at)) << "tried again";
    EXPECT_FALSE(silent.WaitForType("login", 0ms));
    ASSERT_TRUE(m_trace.WaitForLine("station " + Endpoint() + " has a pinned key (SHA-256 fingerprint " +
                                        real.Text() + ") but offered none within 500 ms; no plain login",
                                    5s, from));
    EXPECT_EQ(m_link->StatusNote(), BuiltInEnglishText("IDS_STATION_KEY_UNCHECKED"));
    m_link.reset();
    silent.Stop();
  }
}

TEST_F(LinkTrust, PinsThatCannotBeReadGiveNoStationTheCredentials) {
  fs::create_directories(PinFile());  // a folder where the file should be
  ASSERT_TRUE(m_harness.StartStation(m_station));
  m_port = m_station.Port();
  m_link = m_harness.StartLink(m_port);
  ASSERT_TRUE(m_link);
  size_t at = 0;
  ASSERT_TRUE(m_station.WaitForType("hello", 10s, 0, &at));
  ASSERT_TRUE(m_station.WaitForType("hello", 10s, at + 1, &at));
  EXPECT_FALSE(m_station.WaitForType("login", 0ms));
  ASSERT_TRUE(m_trace.WaitForLine("the pinned keys cannot be read (" + PinFile().string() + " is not a regular file)",
                                  5s));
  EXPECT_EQ(m_link->StatusNote(), BuiltInEnglishText("IDS_STATION_KEY_UNCHECKED"));

  // Mended, the next try logs in and pins.
  fs::remove(PinFile());
  ASSERT_TRUE(m_station.WaitForType("login", 10s, at));
  ASSERT_TRUE(m_trace.WaitForLine("pinned the key of station " + Endpoint(), 5s));
}

}  // namespace
