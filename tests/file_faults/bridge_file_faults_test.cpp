// The bridge's files when writing them fails, or the bridge dies, at any step: every write,
// flush, rename and folder flush of ZELBridge.dat, ZELBridge.key, ZELBridge.ini and ZELSvr.ini
// that a run as the station starts it makes, in turn. After each, every file reads as it was
// or as the run meant to leave it, a failure is traced with the file and the system's reason,
// and after a kill the next run starts and saves cleanly.

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>

#include "bridge/config/link_store.h"
#include "bridge/shell/bridge_events.h"
#include "bridge/support/named_objects.h"
#include "tests/file_faults/file_fault_plan.h"
#include "tests/support/file_bytes.h"
#include "tests/support/program_process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using filefaults::Action;
using filefaults::Step;
using testsupport::ProgramProcess;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr char kStationSecret[] = "station-secret";
constexpr char kDeviceSecret[] = "device-secret";
constexpr char kStationIniBefore[] = "[General]\r\nBridgehID=operator\r\n";
constexpr char kBridgeIniBefore[] = "[Setup]\r\nIsServiceOn=0\r\n";

// A file of an older bridge: one link, its passwords in clear, so the exit's save writes a
// new file and makes the key.
std::string ClearDataFile() {
  auto record = NewLinkRecord();
  SetFieldText(record.szStationLoginId, "Operator7");
  SetFieldText(record.szStationPassword, kStationSecret);
  SetFieldText(record.szDeviceAddress, "192.0.2.7");
  SetFieldText(record.szDevicePassword, kDeviceSecret);
  LinkStoreHeader header{};
  std::strcpy(header.szMagic, kLinkStoreMagic);
  header.nVersion = kLinkStoreVersionClear;
  header.nCount = 1;
  header.nRecordSize = kLinkRecordSize;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  return bytes;
}

// The window handle differs from run to run; the rest of a settings file does not.
std::string WithoutHandle(const std::string& text) {
  return std::regex_replace(text, std::regex("BridgehWnd=[0-9]+"), "BridgehWnd=#");
}

// How the settings files are checked: as exactly a version of the clean run (the run ended
// with or before the fault), or as made of whole versions' lines (the run went on after it).
enum class Versions { kExact, kFromWholeOnes };

class BridgeFileFaults : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    m_namespace = "filefaults." + std::to_string(::getpid()) + "." + FileName() + ".";
    ::setenv("QB_NAMESPACE", m_namespace.c_str(), 1);
    m_exit = OpenNamedEvent(kExitEventName, true);
    m_ready = OpenNamedEvent(kReadyEventName, true);
    m_serviceStart = OpenNamedEvent(kServiceStartEventName, true);
    ASSERT_TRUE(m_exit && m_ready && m_serviceStart);
    m_serviceStart->Set();
  }
  void TearDown() override { ::unsetenv("QB_NAMESPACE"); }

  std::string FileName() const { return GetParam(); }
  fs::path Root() const { return m_temp / "root"; }
  fs::path Install() const { return m_temp / "install"; }
  fs::path DataFolder() const { return Root() / "var/lib/Quenbrook"; }
  fs::path DataFile() const { return DataFolder() / "ZELBridge.dat"; }
  fs::path KeyFile() const { return DataFolder() / "ZELBridge.key"; }
  fs::path BridgeIni() const { return DataFolder() / "ZELBridge.ini"; }
  fs::path StationIni() const { return Install() / "ZELSvr.ini"; }
  fs::path Watched() const {
    const std::string name = FileName();
    return name == "ZELSvr.ini" ? StationIni() : DataFolder() / name;
  }

  // The files as a site has them before the run.
  void Prepare() {
    fs::remove_all(Root());
    fs::remove_all(Install());
    fs::create_directories(Install());
    fs::copy_file(testsupport::BuildProgram("ZELBridge.xml"), Install() / "ZELBridge.xml");
    WriteFile(StationIni(), kStationIniBefore);
    WriteFile(BridgeIni(), kBridgeIniBefore);
    WriteFile(DataFile(), ClearDataFile());
  }

  struct Outcome {
    int status = -1;
    std::string output;
  };

  // A run as the station makes one: started with the service on, ended by the exit event once
  // it is ready (or by itself, killed on the way).
  Outcome Run(const std::map<std::string, std::string>& faults) {
    std::map<std::string, std::string> env = faults;
    env["QB_ROOT"] = Root().string();
    env["QB_INSTALL_DIR"] = Install().string();
    env["QB_NAMESPACE"] = m_namespace;
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["QB_FIREWALL"] = "off";
    m_exit->Reset();
    m_ready->Reset();
    const fs::path log = m_temp / ("run-" + std::to_string(++m_runs) + ".log");
    ProgramProcess bridge(testsupport::BuildProgram("zelbridge"), {"Service"}, env, log);
    Outcome outcome;
    if (!bridge.Started()) return outcome;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<int> status;
    while (!(status = bridge.WaitExit(0ms)) && !m_ready->Wait(50)) {
      if (std::chrono::steady_clock::now() > deadline) return outcome;
    }
    m_exit->Set();
    if (!status) status = bridge.WaitExit(30s);
    outcome.status = status.value_or(-1);
    outcome.output = bridge.Output();
    return outcome;
  }

  // Every file reads as before the run or as a version the clean run wrote; a run that went on
  // after a failed write may have built later versions of the settings files on another
  // start, so then each of their lines is one of a whole version's, and the lines every
  // version has are there.
  void ExpectWholeFiles(Versions versions) {
    const LinkStoreReading data = ReadLinkStore(DataFile());
    EXPECT_EQ(data.state, LinkStoreState::kRead) << data.reason;
    EXPECT_EQ(data.unreadablePasswords, 0) << "the key file: " << data.key.Describe();
    if (data.records.size() == 1) {
      EXPECT_EQ(FieldText(data.records[0].szStationPassword), kStationSecret);
      EXPECT_EQ(FieldText(data.records[0].szDevicePassword), kDeviceSecret);
    } else {
      ADD_FAILURE() << data.records.size() << " records";
    }
    KeyFileStatus key;
    (void)PasswordProtector::FromKeyFile(DataFolder(), &key);
    EXPECT_TRUE(key.state == KeyFileState::kMissing || key.state == KeyFileState::kUsable) << key.Describe();

    for (const auto& [file, known] : {std::pair{StationIni(), &m_stationIniVersions},
                                      std::pair{BridgeIni(), &m_bridgeIniVersions}}) {
      const std::string text = WithoutHandle(ReadFile(file));
      if (versions == Versions::kExact) {
        EXPECT_TRUE(known->count(text)) << file << ":\n" << text;
      } else {
        EXPECT_TRUE(IsMadeOfWholeVersions(text, *known)) << file << ":\n" << text;
      }
    }
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start) + "<no line end>");
    return lines;
  }

  static bool IsMadeOfWholeVersions(const std::string& text, const std::set<std::string>& versions) {
    std::set<std::string> known;
    std::set<std::string> everywhere;
    for (const std::string& version : versions) {
      const auto lines = Lines(version);
      const std::set<std::string> these(lines.begin(), lines.end());
      if (known.empty()) everywhere = these;
      std::erase_if(everywhere, [&](const std::string& line) { return !these.count(line); });
      known.insert(these.begin(), these.end());
    }
    const auto lines = Lines(text);
    const std::set<std::string> have(lines.begin(), lines.end());
    return std::all_of(lines.begin(), lines.end(), [&](const std::string& line) { return known.count(line); }) &&
           std::all_of(everywhere.begin(), everywhere.end(), [&](const std::string& line) { return have.count(line); });
  }

  // No temporary of the watched file is left in its folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    const std::string prefix = "." + FileName() + ".";
    for (const auto& entry : fs::directory_iterator(Watched().parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
  }

  testsupport::TempFolder m_temp;
  std::string m_namespace;
  std::unique_ptr<platform::Event> m_exit;
  std::unique_ptr<platform::Event> m_ready;
  std::unique_ptr<platform::Event> m_serviceStart;
  int m_runs = 0;
  std::set<std::string> m_stationIniVersions{kStationIniBefore};
  std::set<std::string> m_bridgeIniVersions{kBridgeIniBefore};
};

TEST_P(BridgeFileFaults, EveryStepFailedOrKilledLeavesWholeFilesAndSaysWhatHappened) {
  // A clean run, recorded: the steps on the file and every version of the settings files.
  for (const char* name : {"ZELSvr.ini", "ZELBridge.ini"}) {
    Prepare();
    const fs::path record = m_temp / (std::string("record-") + name);
    const Outcome clean = Run(filefaults::Recording(name, record));
    ASSERT_EQ(clean.status, 0) << clean.output;
    auto& versions = std::string(name) == "ZELSvr.ini" ? m_stationIniVersions : m_bridgeIniVersions;
    for (const std::string& version : filefaults::RecordedVersions(record)) versions.insert(WithoutHandle(version));
  }
  Prepare();
  const fs::path record = m_temp / "record";
  const Outcome clean = Run(filefaults::Recording(FileName(), record));
  ASSERT_EQ(clean.status, 0) << clean.output;
  ExpectWholeFiles(Versions::kExact);
  const std::vector<Step> steps = filefaults::RecordedSteps(record);
  ASSERT_FALSE(steps.empty()) << "the run never wrote " << FileName();
  EXPECT_EQ(filefaults::MissingKinds(steps, filefaults::kReplacementKinds), std::vector<std::string>{})
      << "steps missing on " << FileName();

  for (const Step& step : steps) {
    for (Action action : {Action::kFail, Action::kKill}) {
      SCOPED_TRACE(std::to_string(step.index) + " " + step.kind + " " + step.path + ": " +
                   filefaults::ActionName(action));
      Prepare();
      const Outcome faulty = Run(filefaults::Injecting(FileName(), step.index, action));
      ExpectWholeFiles(action == Action::kKill ? Versions::kExact : Versions::kFromWholeOnes);
      if (action == Action::kFail) {
        EXPECT_EQ(faulty.status, 0) << faulty.output;
        EXPECT_TRUE(Leftovers().empty()) << Leftovers()[0];
        // A folder that cannot be flushed still holds the new file: nothing failed to say.
        if (step.kind != "flush-folder") {
          const std::string reason = std::strerror(filefaults::InjectedError(step));
          EXPECT_NE(faulty.output.find(FileName()), std::string::npos) << faulty.output;
          EXPECT_NE(faulty.output.find(reason), std::string::npos) << faulty.output;
        }
        continue;
      }
      EXPECT_EQ(faulty.status, 128 + SIGKILL) << faulty.output;
      // The next run finds what the killed one left, and saves everything whole.
      const Outcome next = Run({});
      EXPECT_EQ(next.status, 0) << next.output;
      EXPECT_EQ(next.output.find("Cannot"), std::string::npos) << next.output;
      EXPECT_EQ(next.output.find("not saved"), std::string::npos) << next.output;
      ExpectWholeFiles(Versions::kFromWholeOnes);
      EXPECT_EQ(ReadLinkStore(DataFile()).key.state, KeyFileState::kUsable);
      EXPECT_TRUE(Leftovers().empty()) << Leftovers()[0];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BridgeFileFaults,
                         ::testing::Values("ZELBridge.dat", "ZELBridge.key", "ZELBridge.ini", "ZELSvr.ini"),
                         [](const auto& param) { return filefaults::TestNameOf(param.param); });

}  // namespace
