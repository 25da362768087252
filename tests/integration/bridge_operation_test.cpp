// The bridge as an administrator runs it: a real zelbridge process ended by signals, started
// without a reachable display or under the journal, asked for its help, version and a check of
// its files, and between a recorder that pushes its alarms and the station stand-in.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <filesystem>
#include <map>

#include "bridge/config/link_store.h"
#include "bridge/shell/bridge_events.h"
#include "bridge/support/named_objects.h"
#include "libs/qbcmsact/qbcmsact.h"
#include "platform/profile.h"
#include "tests/support/file_bytes.h"
#include "tests/support/program_process.h"
#include "tools/uniview-sim/sim_driver.h"
#include "tools/zel-account/account_store.h"
#include "tools/zel-station/station_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::BuildProgram;
using testsupport::ProgramProcess;

// Runs the built zelbridge program in a throwaway folder tree and judges it by its exit code, its
// captured output, the files it leaves and the state of named events. The fixture prepares the
// folders, a private event namespace and the events. A test then writes the settings and link
// files, calls Start, waits for the ready event or the exit, and reads the results. One process
// slot and one output file serve all runs of a test, so a run has to end before the next begins,
// and the old output is removed between them. The push test adds a recorder simulator and a
// station process at either end.
constexpr char kUser[] = "{C0FFEE00-1111-2222-3333-444455556666}";

// Binding to port 0 lets the system pick a free port. The acceptor closes on return, so the bridge
// can bind the number afterwards; the number is free at the time of the call, not reserved.
uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The alarm list must hold this channel and no other. A status listing channels 1 and 2 matches
// neither MotionOn(line, 1) nor MotionOn(line, 2), so an alarm left over from before would fail
// the wait.
bool MotionOn(const Json::Value& line, int channel) {
  return line["type"].asString() == "status" && line["alarm"].size() == 1 && line["alarm"][0].asInt() == channel;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

class BridgeOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Process id and test name together keep parallel test runs and the tests of one run out of
    // each other's folders. Process ids come round again, hence the removal of any old tree before
    // use.
    m_root = fs::temp_directory_path() / ("qb-operation-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(m_root);
    m_install = m_root / "install";
    fs::create_directories(m_install);
    // The tests work on a copy because one of them overwrites the language file with broken XML;
    // the build folder must stay as it was.
    fs::copy_file(BuildProgram("ZELBridge.xml"), m_install / "ZELBridge.xml");
    // This process and the bridge have to agree on the namespace to meet at the same events. It is
    // therefore put into the test's own environment before the events are opened, and
    // Environment() hands the same value to the bridge.
    m_namespace = "operation." + std::to_string(::getpid()) + "." + name + ".";
    ::setenv("QB_NAMESPACE", m_namespace.c_str(), 1);
    m_exit = OpenNamedEvent(kExitEventName, true);
    m_ready = OpenNamedEvent(kReadyEventName, true);
    m_serviceStart = OpenNamedEvent(kServiceStartEventName, true);
    m_serviceUpdate = OpenNamedEvent(kServiceUpdateEventName, false);
    ASSERT_TRUE(m_exit && m_ready && m_serviceStart && m_serviceUpdate);
  }
  // The order matters. The exit event ends a bridge that a failed assertion left running, then the
  // process object goes, and only after that is the folder removed that the bridge writes to.
  void TearDown() override {
    m_exit->Set();
    m_bridge.reset();
    ::unsetenv("QB_NAMESPACE");
    fs::remove_all(m_root);
  }

  // SetUp does not create this folder: the help and version test relies on its absence to show
  // that nothing was written. SaveLinks creates it where a test needs it.
  fs::path DataFolder() const { return m_root / "var/lib/Quenbrook"; }
  fs::path Output() const { return m_root / "bridge.out"; }

  // Defaults that make a run independent of the machine: Qt draws offscreen, so no display is
  // needed, and JOURNAL_STREAM is empty, so trace lines carry no priority even when the tests
  // themselves run under the journal.
  std::map<std::string, std::string> Environment() const {
    return {{"QB_ROOT", m_root.string()},     {"QB_INSTALL_DIR", m_install.string()},
            {"QB_NAMESPACE", m_namespace},    {"QB_FIREWALL", "off"},
            {"QT_QPA_PLATFORM", "offscreen"}, {"JOURNAL_STREAM", ""}};
  }
  // An override replaces the default of the same name and leaves the others alone. The new process
  // is started before the assignment drops the old ProgramProcess, so callers wait for the
  // previous bridge to exit first.
  void Start(const std::vector<std::string>& args, std::map<std::string, std::string> overrides = {}) {
    auto env = Environment();
    for (auto& [key, value] : overrides) env[key] = value;
    m_bridge = std::make_unique<ProgramProcess>(BuildProgram("zelbridge"), args, env, Output());
    ASSERT_TRUE(m_bridge->Started());
  }
  std::string StationIni(const char* key) const {
    return platform::GetPrivateProfileString("General", key, "<none>", m_install / "ZELSvr.ini");
  }
  // The store takes pointers into the caller's vector, which stays alive and unchanged until the
  // save returns.
  void SaveLinks(const std::vector<tagZELClientData>& records) const {
    fs::create_directories(DataFolder());
    std::vector<const tagZELClientData*> pointers;
    for (const auto& r : records) pointers.push_back(&r);
    ASSERT_TRUE(SaveLinkStore(DataFolder() / "ZELBridge.dat", pointers).ok);
  }
  // A record carries two passwords, one for the station and one for the device. The check test
  // counts on this: two links make four stored passwords.
  static tagZELClientData Link(const char* login, bool enabled, int32_t model = kModelRaysharp) {
    auto record = NewLinkRecord();
    SetFieldText(record.szStationLoginId, login);
    SetFieldText(record.szStationPassword, "station-pw");
    record.wStationPort = 9;  // nothing listens: the link keeps trying
    SetFieldText(record.szDeviceAddress, "127.0.0.1");
    SetFieldText(record.szDeviceLoginId, "admin");
    SetFieldText(record.szDevicePassword, "device-pw");
    record.nModel = model;
    record.wEnabled = enabled ? 1 : 0;
    return record;
  }

  fs::path m_root;
  fs::path m_install;
  std::string m_namespace;
  // Held for the whole test, so the state of an event can still be read once the bridge that set
  // or cleared it is gone.
  std::unique_ptr<platform::Event> m_exit, m_ready, m_serviceStart, m_serviceUpdate;
  std::unique_ptr<ProgramProcess> m_bridge;
};

// systemctl stop and Ctrl-C: the links stop, the file is saved, the window handle withdrawn,
// status 0, and the station's exit event stays untouched (it would end the next bridge).
TEST_F(BridgeOperationTest, TerminationSignalsEndTheBridgeInOrder) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove_all(DataFolder());
    // With both settings files gone, the values read below can only come from this round's bridge,
    // not from the signal tried before.
    fs::remove(m_install / "ZELSvr.ini");
    fs::remove(Output());
    SaveLinks({Link("alpha", true), Link("bravo", false)});
    const auto before = testsupport::ReadFile(DataFolder() / "ZELBridge.dat");
    m_serviceStart->Set();  // the links run
    Start({"Service"});
    ASSERT_TRUE(m_ready->Wait(30000)) << m_bridge->Output();
    // The ready event alone does not show that the service has started. Waiting for "1" makes sure
    // the signal meets running links, and that the "0" expected at the end is a real change.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return platform::GetPrivateProfileString("Setup", "IsServiceOn", "", DataFolder() / "ZELBridge.ini") == "1";
        },
        10s));

    m_bridge->Signal(signal);
    ASSERT_EQ(m_bridge->WaitExit(30s), 0) << m_bridge->Output();
    const std::string output = m_bridge->Output();
    // Exactly one line is expected: none would mean the signal was not taken up, two that it was
    // handled twice.
    EXPECT_EQ(Count(output, std::string("[ZELBridge] ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + " received"),
              1u)
        << output;
    EXPECT_EQ(StationIni("BridgehWnd"), "0");
    // This flag stays "1" after a clean end; it is the window handle of "0" that shows the bridge
    // is gone.
    EXPECT_EQ(StationIni("BridgehActive"), "1");
    EXPECT_EQ(platform::GetPrivateProfileString("Setup", "IsServiceOn", "", DataFolder() / "ZELBridge.ini"), "0");
    EXPECT_FALSE(m_exit->IsSet());
    EXPECT_FALSE(m_ready->IsSet());
    // Saved at the exit: rewritten with fresh protection, both links still in it.
    const auto after = testsupport::ReadFile(DataFolder() / "ZELBridge.dat");
    EXPECT_NE(after, before);
    std::vector<tagZELClientData> records;
    ASSERT_TRUE(LoadLinkStore(DataFolder() / "ZELBridge.dat", records));
    EXPECT_EQ(records.size(), 2u);
    // A crash leaves its log and dump in this folder, so its absence shows that the bridge did not
    // fault on the way out.
    EXPECT_FALSE(fs::exists(m_install / "ErrorLog"));
    m_serviceStart->Reset();
  }
}

TEST_F(BridgeOperationTest, AnUnreachableDisplayFallsBackToOffscreenWithOneLine) {
  // Process id 51234, for example, gives display :4234. The next line makes sure that no X server
  // has its socket there; otherwise the display could be reached and no fallback would happen.
  const std::string display = ":" + std::to_string(4000 + ::getpid() % 1000);
  ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X" + display.substr(1)));
  // The fixture's "offscreen" has to be blanked, or the bridge would never try the display. The
  // Wayland variable is blanked so that no other display is on offer.
  Start({"Service"}, {{"DISPLAY", display}, {"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", ""}});
  ASSERT_TRUE(m_ready->Wait(30000)) << m_bridge->Output();
  m_exit->Set();
  ASSERT_EQ(m_bridge->WaitExit(30s), 0) << m_bridge->Output();
  const std::string output = m_bridge->Output();
  EXPECT_EQ(Count(output, "[ZELBridge] - The display DISPLAY=" + display +
                              " cannot be reached; the window runs offscreen."),
            1u)
      << output;
  EXPECT_FALSE(fs::exists(m_install / "ErrorLog"));
}

// Under the service manager every line carries its priority; elsewhere the lines stand as they are.
TEST_F(BridgeOperationTest, TraceLinesCarryTheirPriorityOnTheJournalsStream) {
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "terminal");
    fs::remove(Output());
    // The output file must exist before the start, because its device and inode numbers go into
    // the environment of the process that will write to it.
    testsupport::WriteFile(Output(), "");
    struct stat info {};
    ASSERT_EQ(::stat(Output().c_str(), &info), 0);
    // systemd describes the journal's stream as device:inode. Naming the output file in that form
    // makes it look like the journal to the bridge.
    const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    // The second round sets the variable to "0:0", which does not match the output. Its mere
    // presence must not switch the priorities on; the numbers have to fit.
    Start({"Service"}, {{"JOURNAL_STREAM", journal ? stream : "0:0"}});
    ASSERT_TRUE(m_ready->Wait(30000)) << m_bridge->Output();
    m_bridge->Signal(SIGTERM);
    ASSERT_EQ(m_bridge->WaitExit(30s), 0) << m_bridge->Output();
    const std::string output = m_bridge->Output();
    // In the syslog scheme 6 is informational and 3 is an error.
    const std::string prefix = journal ? "<6>" : "";
    EXPECT_NE(output.find(prefix + "[ZELBridge] Started: version 1.0.0.1, data folder " + DataFolder().string() +
                          ", install folder " + m_install.string() + ", 0 link(s) loaded, 0 enabled.\n"),
              std::string::npos)
        << output;
    // With an empty prefix the search above would also find a line that starts with "<6>", so the
    // absence of priorities needs its own check.
    if (!journal) {
      EXPECT_EQ(output.find("<6>"), std::string::npos) << output;
    }
    EXPECT_NE(output.find(prefix + "[ZELBridge] SIGTERM received"), std::string::npos) << output;
    // The missing station user is a fault of the setup: an error line.
    EXPECT_NE(output.find((journal ? "<3>" : "") + std::string("[ZELBridge] -Unable to load current ID. #Error")),
              std::string::npos)
        << output;
  }
}

TEST_F(BridgeOperationTest, HelpAndVersionPrintAndTouchNothing) {
  struct Case {
    const char* option;
    const char* printed;
  };
  for (const Case& c : {Case{"--version", "zelbridge 1.0.0.1\n"}, Case{"--help", "Usage: zelbridge Service"},
                        Case{"-h", "zelbridge --check"}}) {
    fs::remove(Output());
    Start({c.option});
    EXPECT_EQ(m_bridge->WaitExit(10s), 0) << c.option;
    EXPECT_NE(m_bridge->Output().find(c.printed), std::string::npos) << m_bridge->Output();
  }
  EXPECT_FALSE(fs::exists(m_root / "var"));
  EXPECT_FALSE(fs::exists(m_install / "ZELSvr.ini"));
}

// Every file, its name, its mode and its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string key = entry.path().string() + (entry.is_directory() ? "/" : "");
    files[key] = entry.is_regular_file() ? testsupport::ReadFile(entry.path()) : std::string();
    files[key] += "|" + std::to_string(static_cast<int>(fs::status(entry.path()).permissions()));
  }
  return files;
}

TEST_F(BridgeOperationTest, CheckReportsEveryProblemWithItsFileAndChangesNothing) {
  // A sound set-up first.
  std::string error;
  ASSERT_TRUE(AddUser(m_install / "ZELAccount.mdb", {kUser, "administrator", kAccountMayConfigure | kAccountMayStop},
                      error))
      << error;
  // The id must be that of the user just added, since the check looks it up in the account file.
  // The second half of the test breaks exactly this tie.
  ASSERT_TRUE(platform::WritePrivateProfileString("General", "BridgehID", std::string_view(kUser),
                                                  m_install / "ZELSvr.ini"));
  SaveLinks({Link("alpha", true), Link("bravo", false)});
  ASSERT_TRUE(platform::WritePrivateProfileString("Svr", "Port", "24010", DataFolder() / "ZELBridge.ini"));
  Start({"--check"});
  ASSERT_EQ(m_bridge->WaitExit(20s), 0) << m_bridge->Output();
  EXPECT_NE(m_bridge->Output().find((DataFolder() / "ZELBridge.dat").string() + ": ok (2 link(s), 1 enabled)"),
            std::string::npos)
      << m_bridge->Output();
  EXPECT_NE(m_bridge->Output().find("zelbridge: check passed"), std::string::npos);

  // Then one fault in each file.
  SaveLinks({Link("alpha", true), Link("charlie", false, 7)});
  // This has to come after the save, so that the stored passwords exist but can no longer be
  // opened.
  fs::remove(DataFolder() / "ZELBridge.key");
  // TCP ports end at 65535.
  ASSERT_TRUE(platform::WritePrivateProfileString("Svr", "Port", "70000", DataFolder() / "ZELBridge.ini"));
  ASSERT_TRUE(platform::WritePrivateProfileString("General", "BridgehID", "{00000000-0000-0000-0000-000000000000}",
                                                  m_install / "ZELSvr.ini"));
  testsupport::WriteFile(m_install / "ZELBridge.xml", "<QBZELBRIDGE-XML><IDS_APP_TITLE>");
  // The output file lies under m_root and would show up as a difference, so it is removed before
  // each of the two snapshots.
  fs::remove(Output());
  const auto before = Snapshot(m_root);
  Start({"--check"});
  ASSERT_EQ(m_bridge->WaitExit(20s), 1) << m_bridge->Output();
  const std::string output = m_bridge->Output();
  // The closing total of 5 rules out any further problem. The missing key counts once although it
  // affects four passwords, and the unknown model is reported even though its link is disabled.
  for (const std::string& expected : {
           (DataFolder() / "ZELBridge.dat").string() + ": problem: 4 stored password(s) cannot be opened: ZELBridge.key is missing",
           (DataFolder() / "ZELBridge.dat").string() + ": problem: link 'charlie': unknown recorder model 7",
           (DataFolder() / "ZELBridge.ini").string() + ": problem: [Svr] Port=70000 is not a TCP port",
           (m_install / "ZELBridge.xml").string() + ": problem: cannot be parsed: ",
           (m_install / "ZELAccount.mdb").string() + ": problem: holds no user {00000000-0000-0000-0000-000000000000}",
           std::string("zelbridge: 5 problem(s) found\n")}) {
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  }
  fs::remove(Output());
  // Equality also means that the check did not create a new key file in place of the missing one.
  EXPECT_EQ(Snapshot(m_root), before);
}

TEST_F(BridgeOperationTest, PushesArriveOnTheListenerPortOfEachServiceStart) {
  std::string error;
  auto recorder = sim::UniviewSim::Launch({}, "", &error);
  ASSERT_TRUE(recorder) << error;
  station::StationProcess station;
  ASSERT_TRUE(station.Start({"--port", "0", "--key-bits", "2048"}));

  auto record = Link("uniview-link", true, kModelUniview);
  // The station was started with port 0, so its real port is known only once it runs. That is why
  // the record is completed and saved after both ends are up.
  record.wStationPort = station.Port();
  record.wDevicePort = recorder->Recorders()[0].port;
  SetFieldText(record.szStationAddress, "127.0.0.1");
  SetFieldText(record.szDeviceAddress, recorder->Recorders()[0].address);
  SetFieldText(record.szDevicePassword, "sim-pass-2");
  SaveLinks({record});
  auto setListenerPort = [&](uint16_t port) {
    return platform::WritePrivateProfileString("Svr", "Port", std::to_string(port), DataFolder() / "ZELBridge.ini");
  };
  // The port the recorder's live subscription pushes to; 0 without one.
  auto subscribedPort = [&] {
    // Anything but exactly one subscription yields 0, so two subscriptions at once do not pass as
    // a live one either.
    Json::Value subscriptions = recorder->Subscriptions(0);
    return subscriptions.size() == 1 ? subscriptions[0]["port"].asInt() : 0;
  };
  const uint16_t first = FreePort();
  ASSERT_TRUE(setListenerPort(first));

  m_serviceStart->Set();
  Start({"Service"});
  ASSERT_TRUE(m_ready->Wait(30000)) << m_bridge->Output();

  size_t at = 0;
  // The position of the line found is kept in "at", and later waits begin there, so older lines
  // cannot satisfy them.
  ASSERT_TRUE(station.WaitForType("deviceinfo", 30s, 0, &at)) << m_bridge->Output();
  // Waiting for any port first and comparing afterwards lets a wrong port show up as a value, not
  // just as a timeout.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return subscribedPort() != 0; }, 15s)) << m_bridge->Output();
  EXPECT_EQ(subscribedPort(), first);
  ASSERT_EQ(recorder->Push(0, "MotionAlarmOn", 2), 1);
  ASSERT_TRUE(station.WaitFor([](const Json::Value& l) { return MotionOn(l, 2); }, 10s, at, &at))
      << m_bridge->Output();

  // The station's service stops and starts again, with another port in the settings.
  int subscriptions = recorder->Count(0, "subscribe");
  // The start event holds the wanted state and the update event tells the bridge to look at it, so
  // the state is changed first, both here and at the restart.
  m_serviceStart->Reset();
  m_serviceUpdate->Set();
  // The new port is written only after the old subscription is gone, so the setting changes while
  // the service is down.
  ASSERT_TRUE(recorder->WaitForCount(0, "unsubscribe", 1, 30)) << m_bridge->Output();
  const uint16_t second = FreePort();
  ASSERT_TRUE(setListenerPort(second));
  m_serviceStart->Set();
  m_serviceUpdate->Set();
  ASSERT_TRUE(recorder->WaitForCount(0, "subscribe", subscriptions + 1, 30)) << m_bridge->Output();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return subscribedPort() == second; }, 15s)) << m_bridge->Output();
  size_t back = 0;
  ASSERT_TRUE(station.WaitForType("deviceinfo", 30s, at, &back));
  ASSERT_EQ(recorder->Push(0, "MotionAlarmOn", 1), 1);
  // Searching from "back", the second registration, ties this alarm to the restarted link. The
  // status must list channel 1 alone, so channel 2 must not linger from the first run.
  ASSERT_TRUE(station.WaitFor([](const Json::Value& l) { return MotionOn(l, 1); }, 10s, back))
      << m_bridge->Output();

  // The station's exit: the listener goes first, then the links; nothing is left behind.
  m_exit->Set();
  ASSERT_EQ(m_bridge->WaitExit(30s), 0) << m_bridge->Output();
  EXPECT_FALSE(fs::exists(m_install / "ErrorLog"));
  EXPECT_EQ(recorder->Subscriptions(0).size(), 0u);
}

// The pins as an administrator sees and changes them: --check lists them with the lines that
// are not pins and every secret file others may read; trust-station pins what the station at
// an address offers, in the data folder the service uses.
TEST_F(BridgeOperationTest, CheckListsThePinsAndTrustStationPinsAKey) {
  SaveLinks({Link("alpha", true)});
  const fs::path pins = DataFolder() / "ZELBridge.pins";
  testsupport::WriteFile(pins, "# pins\nstation 10.0.0.1:5610 SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\n"
                               "recorder 10.0.0.2 SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\n");
  // Mode 0606 gives others both reading and writing and so produces two problems; the 0644 of the
  // link file gives them reading only.
  ASSERT_EQ(::chmod(pins.c_str(), 0606), 0);
  ASSERT_EQ(::chmod((DataFolder() / "ZELBridge.dat").c_str(), 0644), 0);
  Start({"--check"});
  ASSERT_EQ(m_bridge->WaitExit(20s), 1) << m_bridge->Output();
  std::string output = m_bridge->Output();
  for (const std::string& expected : {
           pins.string() + ": ok (station 10.0.0.1:5610 SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU)\n",
           pins.string() + ": problem: line 3 is not a pin (not a HOST:PORT address)\n",
           pins.string() + ": problem: readable by others (mode 0606): chmod o-rwx " + pins.string() + "\n",
           pins.string() + ": problem: writable by others (mode 0606): chmod o-w " + pins.string() + "\n",
           (DataFolder() / "ZELBridge.dat").string() + ": problem: readable by others (mode 0644)",
       }) {
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  }
  EXPECT_EQ(output.find("ZELBridge.key: problem"), std::string::npos) << "the key file is 0600";

  station::StationProcess station;
  ASSERT_TRUE(station.Start({"--port", "0", "--key-bits", "2048"}));
  const std::string endpoint = "127.0.0.1:" + std::to_string(station.Port());
  fs::remove(Output());
  Start({"trust-station", endpoint, "--yes"});
  ASSERT_EQ(m_bridge->WaitExit(20s), 0) << m_bridge->Output();
  output = m_bridge->Output();
  EXPECT_NE(output.find("station " + endpoint + " offers the key with SHA-256 fingerprint SHA256:"), std::string::npos)
      << output;
  ASSERT_TRUE(station.WaitForType("hello", 5s));
  // By now the bridge has exited and its hello has arrived, so a wait of zero just looks at what
  // the station has already received.
  EXPECT_FALSE(station.WaitForType("login", 0ms)) << "asking for the key logs nothing in";
  // The fingerprint is left open because the test does not know the station's key in advance.
  EXPECT_NE(testsupport::ReadFile(pins).find("station " + endpoint + " SHA256:"), std::string::npos);
}

}  // namespace
