// The bridge as a whole: a real zelbridge process with its real links against the station
// stand-in, driven through the station software's events and window messages.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "bridge/config/link_store.h"
#include "bridge/shell/bridge_events.h"
#include "bridge/support/named_objects.h"
#include "bridge/support/window_messages.h"
#include "libs/qbcmsact/qbcmsact.h"
#include "platform/profile.h"
#include "platform/window_message.h"
#include "tests/support/program_process.h"
#include "tools/zel-account/account_store.h"
#include "tools/zel-station/station_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::BuildProgram;
using testsupport::ProgramProcess;

// The same id is added to the account database and written as BridgehID into ZELSvr.ini, so the
// two must stay equal.
constexpr char kUser[] = "{C0FFEE00-1111-2222-3333-444455556666}";
constexpr char kPassword[] = "station-secret";  // the stand-in takes every login

// Each test runs real processes in a scratch folder that stands for both the system root and the
// install folder. Control goes out through named events and a window message; results come back
// through the station's logged lines and the ini files.
class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process id and the test name keep parallel runs apart; the removal that follows clears
    // what an earlier run with the same id left behind.
    m_root = fs::temp_directory_path() / ("qb-service-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(m_root);
    m_install = m_root / "install";
    fs::create_directories(m_install);
    fs::copy_file(BuildProgram("ZELBridge.xml"), m_install / "ZELBridge.xml");
    // The prefix goes into the environment before the events are opened, and StartBridge hands the
    // child the same value. With different prefixes the test would signal events the bridge does
    // not wait on.
    m_namespace = "svc." + std::to_string(::getpid()) + ".";
    ::setenv("QB_NAMESPACE", m_namespace.c_str(), 1);
    m_exit = OpenNamedEvent(kExitEventName, true);
    m_ready = OpenNamedEvent(kReadyEventName, true);
    m_serviceStart = OpenNamedEvent(kServiceStartEventName, true);
    m_serviceUpdate = OpenNamedEvent(kServiceUpdateEventName, false);
    ASSERT_TRUE(m_exit && m_ready && m_serviceStart && m_serviceUpdate);

    std::string error;
    ASSERT_TRUE(AddUser(m_install / "ZELAccount.mdb", {kUser, "administrator", kAccountMayConfigure | kAccountMayStop},
                        error))
        << error;
    ASSERT_TRUE(platform::WritePrivateProfileString("General", "BridgehID", std::string_view(kUser),
                                                    m_install / "ZELSvr.ini"));
  }
  void TearDown() override {
    // Order matters: the exit event gives the bridge its chance to end by itself, then its process
    // object goes, then the station it talks to. The folder goes last because both the data files
    // and the bridge's output lie in it.
    m_exit->Set();
    m_bridge.reset();
    m_station.Stop();
    ::unsetenv("QB_NAMESPACE");
    fs::remove_all(m_root);
  }

  // This lies under m_root, which StartBridge passes as QB_ROOT, so the child finds the file that
  // SaveLinks wrote.
  fs::path DataFile() const { return m_root / "var/lib/Quenbrook/ZELBridge.dat"; }

  // Call this after m_station.Start: the station port is read here and copied into the record, and
  // with "--port 0" it is not known earlier.
  tagZELClientData Link(const char* login, const char* password, bool enabled) const {
    auto record = NewLinkRecord();
    SetFieldText(record.szStationLoginId, login);
    SetFieldText(record.szStationPassword, password);
    record.wStationPort = m_station.Port();
    SetFieldText(record.szDeviceAddress, "127.0.0.1");
    SetFieldText(record.szDeviceLoginId, "admin");
    SetFieldText(record.szDevicePassword, "recorder");
    record.nModel = 1;
    record.wEnabled = enabled ? 1 : 0;
    return record;
  }

  void SaveLinks(const std::vector<tagZELClientData>& records) {
    fs::create_directories(DataFile().parent_path());
    std::vector<const tagZELClientData*> pointers;
    // The loop variable is a reference, so each pointer leads to the vector's own element. A copy
    // would leave pointers to a dead object.
    for (const auto& r : records) pointers.push_back(&r);
    ASSERT_TRUE(SaveLinkStore(DataFile(), pointers).ok);
  }

  // The links have to be saved before this call. It returns when the bridge sets the ready event,
  // or fails after 30 seconds with the child's output in the message.
  void StartBridge() {
    m_bridge = std::make_unique<ProgramProcess>(
        BuildProgram("zelbridge"), std::vector<std::string>{"Service"},
        std::map<std::string, std::string>{{"QB_ROOT", m_root.string()},
                                           {"QB_INSTALL_DIR", m_install.string()},
                                           {"QB_NAMESPACE", m_namespace},
                                           {"QB_FIREWALL", "off"},
                                           {"QT_QPA_PLATFORM", "offscreen"}},
        m_root / "bridge.out");
    ASSERT_TRUE(m_bridge->Started());
    ASSERT_TRUE(m_ready->Wait(30000)) << m_bridge->Output();
  }

  // The login lines of the station, by user.
  std::optional<Json::Value> WaitLogin(const std::string& user, std::chrono::milliseconds limit) {
    return m_station.WaitFor(
        [&](const Json::Value& line) { return line["type"] == "login" && line["user"] == user; }, limit);
  }

  fs::path m_root;
  fs::path m_install;
  std::string m_namespace;
  std::unique_ptr<platform::Event> m_exit, m_ready, m_serviceStart, m_serviceUpdate;
  station::StationProcess m_station;
  // Declared after the station and the events, so it is also destroyed before them if TearDown did
  // not already drop it.
  std::unique_ptr<ProgramProcess> m_bridge;
};

TEST_F(ServiceProcessTest, StationServiceRunsTheTickedLinksAndItsStopLogsThemOut) {
  // Port 0 lets the system pick a free port, which Link then reads; hence the station starts
  // before the records are made.
  ASSERT_TRUE(m_station.Start({"--port", "0", "--key-bits", "2048"}));
  // "bravo" is the counter-example: it is saved but not ticked, and must not show up among the
  // logins.
  SaveLinks({Link("alpha", kPassword, true), Link("bravo", kPassword, false), Link("charlie", kPassword, true)});
  StartBridge();

  // The start event is the state, the update event says that it changed. The state is set first,
  // so a bridge woken by the update already sees the new value.
  m_serviceStart->Set();
  m_serviceUpdate->Set();
  auto alpha = WaitLogin("alpha", 30s);
  auto charlie = WaitLogin("charlie", 30s);
  ASSERT_TRUE(alpha && charlie) << m_bridge->Output();
  EXPECT_EQ((*alpha)["result"].asInt(), 0);
  // Written once every link is under way, which may be after the first logins.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return platform::GetPrivateProfileString("Setup", "IsServiceOn", "", m_root / "var/lib/Quenbrook/ZELBridge.ini") ==
               "1";
      },
      10s));

  // The station's service stops: every link logs out and goes.
  m_serviceStart->Reset();
  m_serviceUpdate->Set();
  std::size_t from = 0;
  ASSERT_TRUE(m_station.WaitForType("logout", 30s, 0, &from)) << m_bridge->Output();
  ASSERT_TRUE(m_station.WaitForType("logout", 30s, from + 1)) << m_bridge->Output();
  // A limit of zero just looks at what has been logged so far; by now both ticked links have come
  // and gone.
  EXPECT_FALSE(WaitLogin("bravo", 0ms));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return platform::GetPrivateProfileString("Setup", "IsServiceOn", "", m_root / "var/lib/Quenbrook/ZELBridge.ini") ==
               "0";
      },
      10s));

  // The station posts its start code to the published window: the links come back.
  const std::string handle = platform::GetPrivateProfileString("General", "BridgehWnd", "0", m_install / "ZELSvr.ini");
  // Taken before the message is posted, so that the logins and logouts of the first run cannot
  // satisfy the waits below.
  const std::size_t before = m_station.LineCount();
  // The handle is stored as decimal text. The default "0" above keeps stoull from throwing when
  // the entry is missing.
  ASSERT_TRUE(platform::PostMessage(std::stoull(handle), {UM_BRIDGECONTROL, 0x101, 0}));
  EXPECT_TRUE(m_station.WaitFor([](const Json::Value& line) { return line["type"] == "login"; }, 30s, before));
  // A link owes its logout once it has read the login reply, which it shows by asking for the
  // server list; one stopped while the reply is still on its way just closes.
  ASSERT_TRUE(m_station.WaitForType("serverlist_request", 30s, before)) << m_bridge->Output();

  m_exit->Set();
  // An exit status of 0 shows that the bridge ended in order on the event and was not killed.
  ASSERT_EQ(m_bridge->WaitExit(30s), 0) << m_bridge->Output();
  EXPECT_TRUE(m_station.WaitForType("logout", 10s, before));
}

}  // namespace
