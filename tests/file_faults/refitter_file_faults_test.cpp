// A silent patch run when writing one of its files fails, or the run dies, at any step: every
// write, flush, rename and folder flush of the archive it exports, of a program it replaces,
// of a settings file it edits and of its result log, in turn. After each, every file of the
// installation reads as it was or as the patch makes it (as it was, whenever the run failed),
// the result log is whole or absent, the exit status and the log say what happened, and after
// a kill the next run patches cleanly.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>

#include "platform/profile.h"
#include "refitter/exit_codes.h"
#include "tests/file_faults/file_fault_plan.h"
#include "tests/refitter/test_support.h"
#include "tests/support/program_process.h"

namespace {

using namespace refittest;
using namespace std::chrono_literals;
using filefaults::Action;
using filefaults::Step;

constexpr char kIniBefore[] = "[General]\nBridgeVersion=1.0.0.0\n";

const std::map<std::string, std::string> kOld = {
    {"ZEL.exe", "old station program"},
    {"ZELBridge.exe", "old bridge"},
    {"ZELSvr.ini", kIniBefore},
};
// Large enough that a copy takes more than one write.
const std::map<std::string, std::string> kNew = {
    {"ZEL.exe", std::string(300000, 's')},
    {"ZELBridge.exe", std::string(200000, 'b')},
};

class RefitterFileFaults : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    for (const auto& [name, bytes] : kNew) WriteFile(m_temp / "payload/AP12/QB-Folder" / name, bytes);
    BuildContainer(Patch(), "[Info]\nPath=" + Install().string() +
                                "\nFileName=ZEL.exe\nZipName=AP12\nIsCheckVer=0\n"
                                "IniIniPath0=" + (Install() / "ZELSvr.ini").string() +
                                "\nIniSection0=General\nIniKeyName0=BridgeVersion\nIniValues0=1.0.0.1\n",
                   m_temp / "payload");
  }

  std::string FileName() const { return GetParam(); }
  fs::path Install() const { return m_temp / "install"; }
  fs::path Patch() const { return m_temp / "patches/patch.exe"; }
  fs::path Log() const { return m_temp / "patches/patch.log"; }
  fs::path WorkFolder() const { return m_temp / "root/var/lib/Quenbrook/Templates"; }
  fs::path Watched() const {
    const std::string name = FileName();
    if (name == "patch.log") return Log();
    if (name == "AP12.zip") return WorkFolder() / name;
    return Install() / name;
  }

  void Prepare() {
    fs::remove_all(Install());
    fs::remove_all(m_temp / "root");
    for (const auto& entry : fs::directory_iterator(Patch().parent_path()))
      if (entry.path() != Patch()) fs::remove(entry.path());
    for (const auto& [name, bytes] : kOld) WriteFile(Install() / name, bytes);
    WriteFile(Log(), "[Log]\nErrorWord=an earlier run\nErrorCode=0\n");
  }

  struct Outcome {
    int status = -1;
    std::string output;
  };

  Outcome Run(std::map<std::string, std::string> env) {
    env["QB_ROOT"] = (m_temp / "root").string();
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    const fs::path output = m_temp / ("run-" + std::to_string(++m_runs) + ".txt");
    testsupport::ProgramProcess run(Patch(), {"/s"}, env, output);
    Outcome outcome;
    outcome.status = run.WaitExit(60s).value_or(-1);
    outcome.output = run.Output();
    return outcome;
  }

  std::string Installed(const std::string& name) const { return ReadFile(Install() / name); }
  static std::string IniAfter() {
    std::string ini = kIniBefore;
    return ini.replace(ini.find("1.0.0.0"), 7, "1.0.0.1");
  }

  void ExpectAsBefore() {
    for (const auto& [name, bytes] : kOld) EXPECT_TRUE(Installed(name) == bytes) << name << " changed";
  }
  void ExpectPatched() {
    for (const auto& [name, bytes] : kNew) EXPECT_TRUE(Installed(name) == bytes) << name << " not patched";
    EXPECT_EQ(Installed("ZELSvr.ini"), IniAfter());
  }
  void ExpectEachFileOldOrNew() {
    for (const auto& [name, bytes] : kNew) {
      const std::string now = Installed(name);
      EXPECT_TRUE(now == bytes || now == kOld.at(name)) << name << " is torn: " << now.size() << " bytes";
    }
    const std::string ini = Installed("ZELSvr.ini");
    EXPECT_TRUE(ini == kIniBefore || ini == IniAfter()) << ini;
  }
  // Absent, or a whole log of a run.
  void ExpectLogWholeOrAbsent() {
    if (!fs::exists(Log())) return;
    const std::string text = ReadFile(Log());
    EXPECT_TRUE(text.starts_with("[Log]\nErrorWord=") && text.ends_with("\n") &&
                text.find("\nErrorCode=") != std::string::npos)
        << text;
  }
  std::string LogWord() const { return platform::GetPrivateProfileString("Log", "ErrorWord", "", Log()); }
  std::string LogCode() const { return platform::GetPrivateProfileString("Log", "ErrorCode", "", Log()); }

  // Temporaries and kept old versions of the watched file.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    if (!fs::exists(Watched().parent_path())) return found;
    const std::string prefix = "." + FileName() + ".";
    for (const auto& entry : fs::directory_iterator(Watched().parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
  }

  TempFolder m_temp;
  int m_runs = 0;
};

TEST_P(RefitterFileFaults, EveryStepFailedOrKilledLeavesWholeFilesAndSaysWhatHappened) {
  Prepare();
  const fs::path record = m_temp / "record";
  const Outcome clean = Run(filefaults::Recording(FileName(), record));
  ASSERT_EQ(clean.status, 0) << clean.output;
  ExpectPatched();
  EXPECT_EQ(LogWord(), "Updated successfully.");
  const std::vector<Step> steps = filefaults::RecordedSteps(record);
  ASSERT_FALSE(steps.empty()) << "the run never wrote " << FileName();
  // The exported archive is a work file the run reads back at once, so it is only written.
  const auto kinds = FileName() == "AP12.zip" ? std::vector<std::string>{"write"} : filefaults::kReplacementKinds;
  EXPECT_EQ(filefaults::MissingKinds(steps, kinds), std::vector<std::string>{}) << "steps missing on " << FileName();

  const bool isLog = FileName() == "patch.log";
  for (const Step& step : steps) {
    for (Action action : {Action::kFail, Action::kKill}) {
      SCOPED_TRACE(std::to_string(step.index) + " " + step.kind + " " + step.path + ": " +
                   filefaults::ActionName(action));
      Prepare();
      const Outcome faulty = Run(filefaults::Injecting(FileName(), step.index, action));
      ExpectLogWholeOrAbsent();
      if (action == Action::kKill) {
        EXPECT_EQ(faulty.status, 128 + SIGKILL) << faulty.output;
        ExpectEachFileOldOrNew();
        const Outcome next = Run({});
        EXPECT_EQ(next.status, 0) << next.output;
        ExpectPatched();
        EXPECT_EQ(LogWord(), "Updated successfully.");
        EXPECT_TRUE(Leftovers().empty()) << Leftovers()[0];
        continue;
      }
      EXPECT_TRUE(Leftovers().empty()) << Leftovers()[0];
      // A folder that cannot be flushed still holds the new file: the run went well.
      if (step.kind == "flush-folder") {
        EXPECT_EQ(faulty.status, 0) << faulty.output;
        ExpectPatched();
        continue;
      }
      const std::string reason = std::strerror(filefaults::InjectedError(step));
      if (isLog) {
        // The installation is patched; only the log could not be written, and the exit
        // status and standard error say so.
        EXPECT_EQ(faulty.status, refitter::kEndLogNotWritten) << faulty.output;
        ExpectPatched();
        EXPECT_FALSE(fs::exists(Log()));
        EXPECT_NE(faulty.output.find(Log().string()), std::string::npos) << faulty.output;
        EXPECT_NE(faulty.output.find(reason), std::string::npos) << faulty.output;
        EXPECT_NE(faulty.output.find("Updated successfully."), std::string::npos) << faulty.output;
        continue;
      }
      EXPECT_EQ(faulty.status, refitter::kEndCopyFailed) << faulty.output;
      ExpectAsBefore();
      EXPECT_EQ(LogCode(), std::to_string(refitter::kEndCopyFailed));
      EXPECT_NE(LogWord().find(FileName()), std::string::npos) << LogWord();
      EXPECT_NE(LogWord().find(reason), std::string::npos) << LogWord();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RefitterFileFaults,
                         ::testing::Values("AP12.zip", "ZELBridge.exe", "ZELSvr.ini", "patch.log"),
                         [](const auto& param) { return filefaults::TestNameOf(param.param); });

}  // namespace
