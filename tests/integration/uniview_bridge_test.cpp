// The whole program with a Uniview-family recorder: a real zelbridge process between the
// recorder simulator and the station stand-in, its listener on the port of [Svr] Port, read
// again at every service start.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "bridge/config/link_store.h"
#include "bridge/shell/bridge_events.h"
#include "bridge/support/named_objects.h"
#include "platform/profile.h"
#include "tests/support/program_process.h"
#include "tools/uniview-sim/sim_driver.h"
#include "tools/zel-station/station_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::BuildProgram;
using testsupport::ProgramProcess;

// Binds to port 0 so that the kernel picks an unused port, then reads it back. The acceptor closes
// on return, which leaves the port for the bridge to bind.
uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// True for a status line whose alarm list holds just this channel: [2] matches channel 2, [1, 2]
// and [] do not. The size test comes first, so element 0 is read only when it exists.
bool MotionOn(const Json::Value& line, int channel) {
  return line["type"].asString() == "status" && line["alarm"].size() == 1 && line["alarm"][0].asInt() == channel;
}

// Gives the test its own directory tree and event namespace, both keyed by process id. The test
// launches the recorder and the bridge itself; the fixture owns them so that TearDown can end the
// bridge after a failed assertion.
class UniviewBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = fs::temp_directory_path() / ("qb-uniview-bridge-" + std::to_string(::getpid()));
    fs::remove_all(m_root);
    m_install = m_root / "install";
    fs::create_directories(m_install);
    fs::copy_file(BuildProgram("ZELBridge.xml"), m_install / "ZELBridge.xml");
    // The same text goes into this process's environment and into the child's, so both sides name
    // their events alike. It is set before the events are opened.
    m_namespace = "uniview-bridge." + std::to_string(::getpid()) + ".";
    ::setenv("QB_NAMESPACE", m_namespace.c_str(), 1);
    m_exit = OpenNamedEvent(kExitEventName, true);
    m_ready = OpenNamedEvent(kReadyEventName, true);
    m_serviceStart = OpenNamedEvent(kServiceStartEventName, true);
    // The test treats the start event as a level that it sets and resets by hand; the update event
    // is set once for each change and not reset here.
    m_serviceUpdate = OpenNamedEvent(kServiceUpdateEventName, false);
    ASSERT_TRUE(m_exit && m_ready && m_serviceStart && m_serviceUpdate);
  }
  void TearDown() override {
    // A failed assertion can leave the bridge running, so it is asked to exit before its process
    // object is destroyed. The tree goes last, as the child's output file lies in it.
    m_exit->Set();
    m_bridge.reset();
    ::unsetenv("QB_NAMESPACE");
    fs::remove_all(m_root);
  }

  fs::path DataFolder() const { return m_root / "var/lib/Quenbrook"; }
  // The folder is created first because the ini file may be the first thing written there. False
  // means that the port was not stored.
  bool SetListenerPort(uint16_t port) const {
    fs::create_directories(DataFolder());
    return platform::WritePrivateProfileString("Svr", "Port", std::to_string(port), DataFolder() / "ZELBridge.ini");
  }
  // The port the recorder's live subscription pushes to; 0 without one.
  int SubscribedPort() const {
    // Two subscriptions also read as 0, so a wait for the new port cannot pass while an old
    // subscription is still listed beside the new one.
    Json::Value subscriptions = m_recorder->Subscriptions(0);
    return subscriptions.size() == 1 ? subscriptions[0]["port"].asInt() : 0;
  }

  fs::path m_root;
  fs::path m_install;
  std::string m_namespace;
  std::unique_ptr<platform::Event> m_exit, m_ready, m_serviceStart, m_serviceUpdate;
  std::unique_ptr<sim::UniviewSim> m_recorder;
  std::unique_ptr<ProgramProcess> m_bridge;
};

TEST_F(UniviewBridgeTest, PushedAlarmsReachTheStationOnTheConfiguredPortOfEachServiceStart) {
  std::string error;
  m_recorder = sim::UniviewSim::Launch({}, "", &error);
  ASSERT_TRUE(m_recorder) << error;
  station::StationProcess station;
  ASSERT_TRUE(station.Start({"--port", "0", "--key-bits", "2048"}));

  auto record = NewLinkRecord();
  record.nModel = kModelUniview;
  record.wEnabled = 1;
  record.wStationPort = station.Port();
  record.wDevicePort = m_recorder->Recorders()[0].port;
  SetFieldText(record.szStationAddress, "127.0.0.1");
  SetFieldText(record.szStationLoginId, "uniview-link");
  SetFieldText(record.szStationPassword, "station-pw");
  SetFieldText(record.szDeviceAddress, m_recorder->Recorders()[0].address);
  SetFieldText(record.szDeviceLoginId, "admin");
  SetFieldText(record.szDevicePassword, "sim-pass-2");
  fs::create_directories(DataFolder());
  const tagZELClientData* records[] = {&record};
  // The link store and the port are on disk, and the start event is set, before the process
  // launches, so its first service start needs no further signal.
  ASSERT_TRUE(SaveLinkStore(DataFolder() / "ZELBridge.dat", records).ok);
  const uint16_t first = FreePort();
  ASSERT_TRUE(SetListenerPort(first));

  m_serviceStart->Set();
  // The child gets this test's tree, install folder and namespace. The offscreen Qt platform lets
  // it run without a display.
  m_bridge = std::make_unique<ProgramProcess>(
      BuildProgram("zelbridge"), std::vector<std::string>{"Service"},
      std::map<std::string, std::string>{{"QB_ROOT", m_root.string()},
                                         {"QB_INSTALL_DIR", m_install.string()},
                                         {"QB_NAMESPACE", m_namespace},
                                         {"QB_FIREWALL", "off"},
                                         {"QT_QPA_PLATFORM", "offscreen"},
                                         {"JOURNAL_STREAM", ""}},
      m_root / "bridge.out");
  ASSERT_TRUE(m_bridge->Started());
  ASSERT_TRUE(m_ready->Wait(30000)) << m_bridge->Output();

  // Carries the position of the line found into the next wait, so that each search goes on from
  // there.
  size_t at = 0;
  ASSERT_TRUE(station.WaitForType("deviceinfo", 30s, 0, &at)) << m_bridge->Output();
  // The link to the station and the subscription at the recorder come up separately, so the first
  // line from the station does not prove the second.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return SubscribedPort() != 0; }, 15s)) << m_bridge->Output();
  EXPECT_EQ(SubscribedPort(), first);
  ASSERT_EQ(m_recorder->Push(0, "MotionAlarmOn", 2), 1);
  ASSERT_TRUE(station.WaitFor([](const Json::Value& l) { return MotionOn(l, 2); }, 10s, at, &at))
      << m_bridge->Output();

  // The station's service stops and starts again, with another port in the settings.
  int subscriptions = m_recorder->Count(0, "subscribe");
  // The state changes first and the update signal follows, here and again on the restart below.
  m_serviceStart->Reset();
  m_serviceUpdate->Set();
  // Waiting for the unsubscribe keeps the stop and the start apart: the new port is written only
  // after the old subscription has been given up.
  ASSERT_TRUE(m_recorder->WaitForCount(0, "unsubscribe", 1, 30)) << m_bridge->Output();
  const uint16_t second = FreePort();
  ASSERT_TRUE(SetListenerPort(second));
  m_serviceStart->Set();
  m_serviceUpdate->Set();
  ASSERT_TRUE(m_recorder->WaitForCount(0, "subscribe", subscriptions + 1, 30)) << m_bridge->Output();
  // The count shows that a subscribe request came in; this checks that the one live subscription
  // carries the new port.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return SubscribedPort() == second; }, 15s)) << m_bridge->Output();
  size_t back = 0;
  // The search starts from the channel 2 alarm, so the deviceinfo line of the first start cannot
  // satisfy it. Channel 1 is pushed next for the same reason: an old line for channel 2 would not
  // match.
  ASSERT_TRUE(station.WaitForType("deviceinfo", 30s, at, &back));
  ASSERT_EQ(m_recorder->Push(0, "MotionAlarmOn", 1), 1);
  ASSERT_TRUE(station.WaitFor([](const Json::Value& l) { return MotionOn(l, 1); }, 10s, back))
      << m_bridge->Output();

  // The station's exit: the listener goes first, then the links; nothing is left behind.
  m_exit->Set();
  ASSERT_EQ(m_bridge->WaitExit(30s), 0) << m_bridge->Output();
  EXPECT_FALSE(fs::exists(m_install / "ErrorLog"));
  EXPECT_EQ(m_recorder->Subscriptions(0).size(), 0u);
}

}  // namespace
