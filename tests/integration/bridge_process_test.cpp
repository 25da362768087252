// The bridge as the station software sees it: a real zelbridge process, its named events and
// its settings files.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bridge/config/link_store.h"
#include "bridge/shell/bridge_events.h"
#include "bridge/support/named_objects.h"
#include "platform/file_version.h"
#include "platform/profile.h"
#include "tests/support/program_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::BuildProgram;
using testsupport::ProgramProcess;

// Drives real zelbridge processes from the station's side and checks what can be seen from
// outside: exit codes, named events, ini values, the link file and crash files. The fixture gives
// each test its own folder tree and event namespace and holds the exit and ready events. A test
// starts a bridge, waits for the ready event, acts through the exit event or a signal, and then
// reads what was left on disk. The bridge writes some of its state only while ending, so those
// files are read after WaitExit.
class BridgeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    m_root = fs::temp_directory_path() / ("qb-bridge-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(m_root);
    m_install = m_root / "install";
    fs::create_directories(m_install);
    fs::copy_file(BuildProgram("ZELBridge.xml"), m_install / "ZELBridge.xml");
    // Set in this process before the events are opened and passed on by StartBridge, so that both
    // sides open the same events.
    m_namespace = "bridgeproc." + std::to_string(::getpid()) + "." + name + ".";
    ::setenv("QB_NAMESPACE", m_namespace.c_str(), 1);
    m_exit = OpenNamedEvent(kExitEventName, true);
    m_ready = OpenNamedEvent(kReadyEventName, true);
    ASSERT_TRUE(m_exit && m_ready);
  }
  void TearDown() override {
    m_exit->Set();  // ends any bridge still running
    m_exit.reset();
    m_ready.reset();
    ::unsetenv("QB_NAMESPACE");
    fs::remove_all(m_root);
  }

  // The caller owns the process, and a test may hold two at once in the same folders, each with
  // its own log name. The log lies under m_root and is therefore among the files FilesUnder finds
  // there.
  std::unique_ptr<ProgramProcess> StartBridge(const std::vector<std::string>& args, const char* log) {
    return std::make_unique<ProgramProcess>(
        BuildProgram("zelbridge"), args,
        std::map<std::string, std::string>{{"QB_ROOT", m_root.string()},
                                           {"QB_INSTALL_DIR", m_install.string()},
                                           {"QB_NAMESPACE", m_namespace},
                                           {"QT_QPA_PLATFORM", "offscreen"}},
        m_root / log);
  }

  fs::path DataFile() const { return m_root / "var/lib/Quenbrook/ZELBridge.dat"; }
  std::string StationIni(const char* key) const {
    return platform::GetPrivateProfileString("General", key, "<none>", m_install / "ZELSvr.ini");
  }
  // The iterator throws if the folder does not exist, so a missing ErrorLog folder fails the crash
  // test at this point.
  std::vector<fs::path> FilesUnder(const fs::path& dir) const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
  }

  fs::path m_root;
  fs::path m_install;
  std::string m_namespace;
  std::unique_ptr<platform::Event> m_exit;
  std::unique_ptr<platform::Event> m_ready;
};

TEST(BridgeProgram, CarriesItsFileVersion) {
  EXPECT_EQ(platform::FileVersionText(BuildProgram("zelbridge")), "1.0.0.1");
}

TEST_F(BridgeProcessTest, WithoutTheServiceWordItEndsAtOnceAndWritesNothing) {
  // The lower-case "service" is among the cases: the word has to match in its exact case.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"service"}, {"--start", "now"}}) {
    auto bridge = StartBridge(args, "bridge.log");
    ASSERT_TRUE(bridge->Started());
    EXPECT_EQ(bridge->WaitExit(10s), 0);
  }
  EXPECT_FALSE(m_ready->IsSet());
  const auto files = FilesUnder(m_root);
  // The three runs share one log name, so the count stays at two however many argument lists are
  // tried.
  ASSERT_EQ(files.size(), 2u) << "only the language file and the output log";
}

TEST_F(BridgeProcessTest, ServiceRunPublishesItselfAndEndsOnTheStationsExitEvent) {
  // A version-1000 file with the passwords in clear, as older bridges wrote it.
  fs::create_directories(DataFile().parent_path());
  {
    auto record = NewLinkRecord();
    SetFieldText(record.szStationLoginId, "Operator7");
    SetFieldText(record.szStationPassword, "clear-station-secret");
    SetFieldText(record.szDeviceAddress, "192.0.2.7");
    SetFieldText(record.szDevicePassword, "clear-device-secret");
    LinkStoreHeader header{};
    std::strcpy(header.szMagic, kLinkStoreMagic);
    // The version tells the reader that the password fields hold plain text. The file is the
    // header followed directly by the raw record, whose size the header states.
    header.nVersion = kLinkStoreVersionClear;
    header.nCount = 1;
    header.nRecordSize = kLinkRecordSize;
    std::ofstream out(DataFile(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(&header), sizeof(header));
    out.write(reinterpret_cast<const char*>(&record), sizeof(record));
  }

  auto bridge = StartBridge({"Service"}, "bridge.log");
  ASSERT_TRUE(bridge->Started());
  ASSERT_TRUE(m_ready->Wait(10000)) << bridge->Output();
  // The window is published right after the ready event.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return StationIni("BridgehActive") == "1"; }, 10s));
  EXPECT_NE(StationIni("BridgehWnd"), "0");
  EXPECT_NE(StationIni("BridgehWnd"), "<none>");

  // A second instance finds the lock taken, asks the first to show itself and ends.
  auto second = StartBridge({"Service"}, "second.log");
  EXPECT_EQ(second->WaitExit(15s), 0);
  // A wait of zero only polls; no value means that the process has not ended.
  EXPECT_FALSE(bridge->WaitExit(0ms).has_value()) << "the first keeps running";

  m_exit->Set();
  EXPECT_EQ(bridge->WaitExit(10s), 0) << bridge->Output();
  EXPECT_EQ(StationIni("BridgehWnd"), "0");
  EXPECT_EQ(StationIni("BridgehActive"), "1");
  EXPECT_EQ(platform::GetPrivateProfileString("Setup", "IsServiceOn", "<none>",
                                              m_root / "var/lib/Quenbrook/ZELBridge.ini"),
            "0");
  EXPECT_FALSE(m_ready->IsSet());

  // Saved at the exit: every record kept, no password left in clear.
  std::ifstream in(DataFile(), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes.find("clear-station-secret"), std::string::npos);
  EXPECT_EQ(bytes.find("clear-device-secret"), std::string::npos);
  std::vector<tagZELClientData> records;
  ASSERT_TRUE(LoadLinkStore(DataFile(), records));
  ASSERT_EQ(records.size(), 1u);
  // Together with the byte search above, this shows that the passwords were protected and not
  // dropped: absent from the raw file, yet whole once loaded.
  EXPECT_EQ(FieldText(records[0].szStationPassword), "clear-station-secret");
  EXPECT_EQ(FieldText(records[0].szDevicePassword), "clear-device-secret");
}

TEST_F(BridgeProcessTest, AStaleExitEventOfAnEarlierRunDoesNotEndANewBridge) {
  // The station set the exit event, then every holder went away.
  m_exit->Set();
  // Letting go of the handle leaves no holder, so the new bridge meets only what the earlier run
  // left behind.
  m_exit.reset();
  auto bridge = StartBridge({"Service"}, "bridge.log");
  ASSERT_TRUE(m_ready->Wait(10000)) << bridge->Output();
  EXPECT_FALSE(bridge->WaitExit(500ms).has_value());
  // Opened again to end the bridge, and also because TearDown uses m_exit and needs it to be
  // non-null.
  m_exit = OpenNamedEvent(kExitEventName, true);
  m_exit->Set();
  EXPECT_EQ(bridge->WaitExit(10s), 0);
}

}  // namespace

namespace {

TEST_F(BridgeProcessTest, AFaultLeavesACrashLogAndADumpInTheInstallFolder) {
  auto bridge = StartBridge({"Service"}, "bridge.log");
  ASSERT_TRUE(m_ready->Wait(10000)) << bridge->Output();
  bridge->Signal(SIGSEGV);
  // The bridge catches the fault, writes its files and exits with status 1.
  EXPECT_EQ(bridge->WaitExit(20s), 1) << bridge->Output();

  std::vector<fs::path> logs, dumps;
  // Whatever is not a .log counts as a dump, so a stray third file breaks one of the two size
  // checks.
  for (const auto& file : FilesUnder(m_install / "ErrorLog")) {
    (file.extension() == ".log" ? logs : dumps).push_back(file);
  }
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_EQ(dumps.size(), 1u);
  std::ifstream in(logs[0]);
  const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Searching backwards from position 0 can match only at the very start, so this tests how the
  // log begins.
  EXPECT_EQ(log.rfind("DUMP(1.0.0.1)-", 0), 0u) << log;
  // The code is the signal number in hexadecimal: SIGSEGV is 11 on Linux, hence 0xB.
  EXPECT_NE(log.find("ExceptionCode:0xB\r\n"), std::string::npos) << log;
  EXPECT_EQ(dumps[0].extension(), ".dmp");
}

}  // namespace
