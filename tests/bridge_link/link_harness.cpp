/*
 * Sets up the process-wide state a link depends on (folder root, language, message poster,
 * transport), starts stations and links on it, and undoes it in the destructor. Messages the link
 * posts arrive through a callback, are appended to one log under a lock, and wake the tests
 * waiting in WaitForPost. Because that state is shared by the whole process, one harness should
 * live at a time, and links must be destroyed before the harness whose transport they use.
 */
#include "tests/bridge_link/link_harness.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>

#include "bridge/config/settings_files.h"
#include "bridge/support/window_messages.h"
#include "libs/qbcrypto/qb_key_pair.h"
#include "tools/zel-station/accounts.h"

namespace linktest {

namespace {

// The notes that tests expect come from these texts. The password entry has no brackets here, yet
// the note reads "(ID or password error)", so the link adds them.
constexpr const char* kLanguageXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<QBZELBRIDGE-XML>
  <IDS_ERRORCODE_VERSION><EN>(The version doesn't match)</EN></IDS_ERRORCODE_VERSION>
  <IDS_ID_PWD_ERROR2><EN>ID or password error</EN></IDS_ID_PWD_ERROR2>
  <IDS_ERRORCODE_DISABLE><EN>(Account is Disabled)</EN></IDS_ERRORCODE_DISABLE>
  <IDS_CANNOT_CONNECT_ZEL><EN>Can't connect to Zonal Event Link!</EN></IDS_CANNOT_CONNECT_ZEL>
</QBZELBRIDGE-XML>
)";

}  // namespace

// The keepalive intervals sit just under a multiple of the 200 ms logged-in wait: with that step,
// KeepaliveWait turns 380 into 400 and 980 into 1000.
LinkTimings QuickTimings() {
  LinkTimings t;
  t.keepaliveMs = 380;
  t.keepaliveV3Ms = 980;
  t.loggedInWaitMs = 200;
  t.reconnectPauseMs = 1000;
  t.helloWaitMs = 2000;
  t.loginWaitMs = 6000;
  t.busyRetryMs = 20;
  t.diskLossPauseMs = 100;
  t.raysharp.heartbeatMs = 500;
  t.raysharp.storageQueryMs = 3000;
  t.raysharp.eventCheckPaceMs = 100;
  t.raysharp.requestTimeoutMs = 3000;
  t.raysharp.loginTimeoutMs = 3000;
  t.raysharp.firstLoginRetryMs = 500;
  t.raysharp.longestLoginRetryMs = 1500;
  t.raysharp.longestRefusedLoginRetryMs = 6000;
  t.raysharp.idleTickMs = 50;
  // This one is in seconds. Less the 1500 ms margin, a 3 s subscription leaves 1500 ms before
  // renewal, or three checks of 500 ms.
  t.uniview.subscriptionSeconds = 3;
  t.uniview.renewalMarginMs = 1500;
  t.uniview.subscriptionCheckMs = 500;
  t.uniview.storagePollMs = 3000;
  t.uniview.listenerRetryMs = 300;
  t.uniview.firstRetryMs = 200;
  t.uniview.longestRetryMs = 2000;
  t.uniview.longestRefusedLoginRetryMs = 6000;
  t.uniview.connectTimeoutMs = 2000;
  t.uniview.requestTimeoutMs = 3000;
  return t;
}

LinkHarness::LinkHarness() : m_language(0x0409) {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/qb-link-test-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) m_root = pattern;
  ::setenv("QB_ROOT", m_root.c_str(), 1);
  // Made by the bridge at start-up; the links keep their pinned keys there.
  std::filesystem::create_directories(DefaultDataFolder());
  m_language.LoadFromBuffer(kLanguageXml, "test");
  SetTheLanguage(&m_language);
  // Posts may come from the link's own threads, hence the lock. The log is only ever appended to,
  // so an index taken from PostCount stays valid as a starting point for WaitForPost.
  SetMainWindowPoster([this](uint32_t message, uint64_t wParam, int64_t lParam) {
    std::lock_guard lock(m_lock);
    m_posts.push_back({message, wParam, lParam, std::chrono::steady_clock::now()});
    m_changed.notify_all();
  });
  // gtest's fatal assertions cannot be used in a constructor, so a failure here is recorded and
  // the test carries on.
  EXPECT_TRUE(WsInitialize(0));
  m_transport = StartIocpClient();
  EXPECT_NE(m_transport, 0);

  // One station key per test program: a 3072-bit key takes a second or more to make.
  static const std::optional<qbcrypto::QbKeyPair> key = qbcrypto::QbKeyPair::Generate(3072);
  // The key is shared, but each harness has its own folder, so the file is written afresh for each
  // one.
  EXPECT_TRUE(key && key->SavePem(m_root / "station.pem"));
  std::ofstream accounts(m_root / "accounts");
  accounts << "# test accounts\n";
  accounts << "alice 1 " << station::HashPassword("secret") << "\n";
  accounts << "bob 0 " << station::HashPassword("hunter2") << "\n";
}

// The transport stops first, while the poster and the language table are still in place for
// whatever the link does last. Both are then withdrawn before the members they point to are
// destroyed.
LinkHarness::~LinkHarness() {
  StopIocpClient(m_transport);
  WsUninitialize();
  SetMainWindowPoster({});
  SetTheLanguage(nullptr);
  // The error_code overload reports a failed clean-up instead of throwing from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_root, ignored);
}

// Port 0 lets the system pick a free port, which tests read back with Port(). The extra arguments
// come last, so a test can give an option again, as the station-down test does with --port.
bool LinkHarness::StartStation(station::StationProcess& station, std::vector<std::string> extra) {
  std::vector<std::string> arguments = {"--port", "0", "--key", (m_root / "station.pem").string(),
                                        "--accounts", (m_root / "accounts").string()};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return station.Start(arguments);
}

std::unique_ptr<CZELLink> LinkHarness::StartLink(uint16_t port, const std::string& user,
                                                 const std::string& password, uint32_t row) {
  tagZELClientData record = NewLinkRecord();
  record.nModel = kModelRaysharp;
  record.wStationPort = port;
  SetFieldText(record.szStationAddress, "127.0.0.1");
  SetFieldText(record.szStationLoginId, user);
  SetFieldText(record.szStationPassword, password);
  return StartLink(record, row);
}

// Returns null when Start refuses the record, so callers assert on the result. Tests that change
// m_timings do so before calling this.
std::unique_ptr<CZELLink> LinkHarness::StartLink(const tagZELClientData& record, uint32_t row) {
  auto link = std::make_unique<CZELLink>(m_transport, m_timings);
  if (!link->Start(record, row)) return nullptr;
  return link;
}

std::optional<Post> LinkHarness::WaitForPost(uint32_t message, int64_t lParam, std::chrono::milliseconds limit,
                                             size_t from, size_t* foundAt) {
  std::unique_lock lock(m_lock);
  std::optional<Post> found;
  // The predicate runs before the first sleep too, so a post already logged is found at once. On a
  // time-out the result is empty and *foundAt is left untouched; to look for the next match, pass
  // the found index plus one as `from`.
  m_changed.wait_for(lock, limit, [&] {
    for (size_t i = from; i < m_posts.size(); ++i) {
      if (m_posts[i].message == message && (lParam < 0 || m_posts[i].lParam == lParam)) {
        found = m_posts[i];
        if (foundAt != nullptr) *foundAt = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t LinkHarness::PostCount() {
  std::lock_guard lock(m_lock);
  return m_posts.size();
}

// Binding to port 0 yields a free port, and the acceptor closes on return. Nothing reserves the
// port afterwards, which lets a test start a station on it later.
uint16_t LinkHarness::ClosedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

tagZELClientData RecorderLinkRecord(int32_t model, uint16_t stationPort, const std::string& deviceHost,
                                    uint16_t devicePort, const std::string& devicePassword) {
  tagZELClientData record = NewLinkRecord();
  record.nModel = model;
  record.wStationPort = stationPort;
  record.wDevicePort = devicePort;
  SetFieldText(record.szStationAddress, "127.0.0.1");
  SetFieldText(record.szStationLoginId, "alice");
  SetFieldText(record.szStationPassword, "secret");
  SetFieldText(record.szDeviceAddress, deviceHost);
  SetFieldText(record.szDeviceLoginId, "admin");
  SetFieldText(record.szDevicePassword, devicePassword);
  return record;
}

// A missing member reads as a null value, which gives an empty text here and an empty list in
// Channels.
std::string Text(const Json::Value& line, const char* member) { return line[member].asString(); }

std::vector<int> Channels(const Json::Value& line, const char* member) {
  std::vector<int> channels;
  for (const Json::Value& c : line[member]) channels.push_back(c.asInt());
  return channels;
}

}  // namespace linktest
