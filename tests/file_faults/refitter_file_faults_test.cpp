// A silent patch run when writing one of its files fails, or the run dies (SIGKILL), at any
// step: every write, flush, rename and folder flush of the archive it exports, of its journal,
// of a program it replaces, of a settings file it edits and of its result log, in turn, and at
// random steps of a copy of many files. After a failure every file of the installation is as it
// was, the result log is whole and says what happened. After a kill the next run of any patch
// (here one whose version check refuses the installation) finds the killed run's journal and
// makes the installation entirely old or entirely new, as its trace says, with nothing of the
// killed run left beside the targets; a run of the patch after that patches cleanly.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <random>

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
constexpr char kFinished[] = "so it is finished";
constexpr char kUndone[] = "so it is undone";
constexpr char kPutBack[] = "putting the installation back";

std::string IniAfter() {
  std::string ini = kIniBefore;
  return ini.replace(ini.find("1.0.0.0"), 7, "1.0.0.1");
}

// An installation, the patch that updates it, and another patch whose version check refuses it.
class PatchedInstallation {
 public:
  // The files the patch replaces or adds, old and new; ZELSvr.ini is edited besides.
  PatchedInstallation(std::map<std::string, std::string> old, std::map<std::string, std::string> patched)
      : m_old(std::move(old)), m_new(std::move(patched)) {
    for (const auto& [name, bytes] : m_new) WriteFile(m_temp / "payload/AP12/QB-Folder" / name, bytes);
    const std::string info = "[Info]\nPath=" + Install().string() + "\nFileName=ZEL.exe\nIsCheckVer=";
    BuildContainer(Patch(), info + "0\nZipName=AP12\nIniIniPath0=" + (Install() / "ZELSvr.ini").string() +
                                "\nIniSection0=General\nIniKeyName0=BridgeVersion\nIniValues0=1.0.0.1\n",
                   m_temp / "payload");
    WriteFile(m_temp / "other/AP13/QB-Folder/other.txt", "another patch's file");
    BuildContainer(m_temp / "patches/refused.exe", info + "1\nCheckVersion=9.9\nZipName=AP13\n", m_temp / "other");
  }

  fs::path Temp() const { return m_temp.Path(); }
  fs::path Install() const { return m_temp / "install"; }
  fs::path Patch() const { return m_temp / "patches/patch.exe"; }
  fs::path Log() const { return m_temp / "patches/patch.log"; }
  fs::path WorkFolder() const { return m_temp / "root/var/lib/Quenbrook/Templates"; }

  void Prepare() {
    fs::remove_all(Install());
    fs::remove_all(m_temp / "root");
    for (const auto& entry : fs::directory_iterator(Patch().parent_path()))
      if (entry.path().extension() != ".exe") fs::remove(entry.path());
    for (const auto& [name, bytes] : m_old) WriteFile(Install() / name, bytes);
    WriteFile(Install() / "ZELSvr.ini", kIniBefore);
    WriteFile(Log(), "[Log]\nErrorWord=an earlier run\nErrorCode=0\n");
  }

  struct Outcome {
    int status = -1;
    std::string output;
  };

  Outcome RunPatch(std::map<std::string, std::string> env, const fs::path& patch) {
    env["QB_ROOT"] = (m_temp / "root").string();
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    const fs::path output = m_temp / ("run-" + std::to_string(++m_runs) + ".txt");
    testsupport::ProgramProcess run(patch, {"/s"}, env, output);
    Outcome outcome;
    outcome.status = run.WaitExit(60s).value_or(-1);
    outcome.output = run.Output();
    fs::remove(output);
    return outcome;
  }
  Outcome RunPatch(std::map<std::string, std::string> env) { return RunPatch(std::move(env), Patch()); }

  std::string Installed(const std::string& name) const { return ReadFile(Install() / name); }

  enum class State { kOld, kNew, kMixed };
  State Installation() const {
    bool old = Installed("ZELSvr.ini") == kIniBefore, patched = Installed("ZELSvr.ini") == IniAfter();
    for (const auto& [name, bytes] : m_new) {
      const std::string now = Installed(name);
      auto before = m_old.find(name);
      old = old && (before == m_old.end() ? !fs::exists(Install() / name) : now == before->second);
      patched = patched && now == bytes;
    }
    return old ? State::kOld : patched ? State::kNew : State::kMixed;
  }
  // Each file whole, as it was or as the patch makes it, whatever the others are.
  void ExpectEachFileOldOrNew() const {
    for (const auto& [name, bytes] : m_new) {
      const std::string now = Installed(name);
      auto before = m_old.find(name);
      const bool old = before == m_old.end() ? !fs::exists(Install() / name) : now == before->second;
      EXPECT_TRUE(now == bytes || old) << name << " is torn: " << now.size() << " bytes";
    }
    const std::string ini = Installed("ZELSvr.ini");
    EXPECT_TRUE(ini == kIniBefore || ini == IniAfter()) << ini;
  }
  void ExpectPatched() const { EXPECT_EQ(Installation(), State::kNew); }
  void ExpectAsBefore() const { EXPECT_EQ(Installation(), State::kOld); }

  // Whatever of a run lies beside the targets (staged files, kept old versions, temporaries)
  // or is its journal.
  std::vector<std::string> LeftOfARun() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(Install()))
      if (entry.path().filename().string().starts_with(".")) found.push_back(entry.path().string());
    if (fs::exists(WorkFolder())) {
      for (const auto& entry : fs::directory_iterator(WorkFolder()))
        if (entry.path().filename().string().find("Refitter.journal") != std::string::npos)
          found.push_back(entry.path().string());
    }
    return found;
  }

  // The next run of another patch after a kill: it is refused at its version check, and before
  // that makes the installation whole as its trace says; then, unless only that is asked, the
  // patch itself runs cleanly.
  void ExpectTheNextRunsMakeItWhole(bool thenThePatch = true) {
    const Outcome recovery = RunPatch({}, m_temp / "patches/refused.exe");
    EXPECT_EQ(recovery.status, refitter::kEndVersion) << recovery.output;
    EXPECT_EQ(ReadFile(m_temp / "patches/refused.log"),
              "[Log]\nErrorWord=Unable to update the software. This patch is only compatible with V9.9 .\nErrorCode=5\n");
    const State state = Installation();
    if (recovery.output.find(kFinished) != std::string::npos) {
      EXPECT_EQ(state, State::kNew) << recovery.output;
    } else if (recovery.output.find(kUndone) != std::string::npos ||
               recovery.output.find(kPutBack) != std::string::npos) {
      EXPECT_EQ(state, State::kOld) << recovery.output;
    } else {
      EXPECT_NE(state, State::kMixed) << recovery.output;
    }
    EXPECT_EQ(LeftOfARun(), std::vector<std::string>{}) << recovery.output;
    EXPECT_FALSE(fs::exists(Install() / "other.txt"));
    if (state == State::kNew) ++m_finished;
    if (state == State::kOld) ++m_undone;
    if (!thenThePatch) return;

    const Outcome next = RunPatch({});
    EXPECT_EQ(next.status, 0) << next.output;
    ExpectPatched();
    EXPECT_EQ(LogWord(), "Updated successfully.");
    EXPECT_EQ(LeftOfARun(), std::vector<std::string>{});
  }

  // Absent, or a whole log of a run.
  void ExpectLogWholeOrAbsent() const {
    if (!fs::exists(Log())) return;
    const std::string text = ReadFile(Log());
    EXPECT_TRUE(text.starts_with("[Log]\nErrorWord=") && text.ends_with("\n") &&
                text.find("\nErrorCode=") != std::string::npos)
        << text;
  }
  std::string LogWord() const { return platform::GetPrivateProfileString("Log", "ErrorWord", "", Log()); }
  std::string LogCode() const { return platform::GetPrivateProfileString("Log", "ErrorCode", "", Log()); }

  int m_finished = 0;  // kills after which the next run finished the killed one
  int m_undone = 0;

 private:
  TempFolder m_temp;
  std::map<std::string, std::string> m_old, m_new;
  int m_runs = 0;
};

class RefitterFileFaults : public ::testing::TestWithParam<const char*>, public PatchedInstallation {
 protected:
  // Large enough that a copy takes more than one write.
  RefitterFileFaults()
      : PatchedInstallation({{"ZEL.exe", "old station program"}, {"ZELBridge.exe", "old bridge"}},
                            {{"ZEL.exe", std::string(300000, 's')}, {"ZELBridge.exe", std::string(200000, 'b')}}) {}

  std::string FileName() const { return GetParam(); }
  fs::path Watched() const {
    const std::string name = FileName();
    if (name == "patch.log") return Log();
    if (name == "AP12.zip" || name == "Refitter.journal") return WorkFolder() / name;
    return Install() / name;
  }

  // Whether the watched file's new version took its name before this step.
  bool NewVersionInPlace(const std::vector<Step>& steps, const Step& step) const {
    const std::string renamedIn = "-> " + Watched().string();
    for (const Step& before : steps) {
      if (before.index < step.index && before.kind == "rename" && before.path.ends_with(renamedIn)) return true;
    }
    return false;
  }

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
};

TEST_P(RefitterFileFaults, EveryStepFailedOrKilledLeavesWholeFilesAndSaysWhatHappened) {
  Prepare();
  const fs::path record = Temp() / "record/steps";
  fs::create_directories(record.parent_path());
  const Outcome clean = RunPatch(filefaults::Recording(FileName(), record));
  ASSERT_EQ(clean.status, 0) << clean.output;
  ExpectPatched();
  EXPECT_EQ(LogWord(), "Updated successfully.");
  const std::vector<Step> steps = filefaults::RecordedSteps(record);
  fs::remove_all(record.parent_path());
  ASSERT_FALSE(steps.empty()) << "the run never wrote " << FileName();
  // The exported archive is a work file the run reads back at once, so it is only written; a
  // replaced program is staged, brought to disk with its whole file system and renamed in.
  auto kinds = filefaults::kReplacementKinds;
  if (FileName() == "AP12.zip") kinds = {"write"};
  if (FileName() == "ZELBridge.exe") kinds = {"write", "sync", "rename"};
  EXPECT_EQ(filefaults::MissingKinds(steps, kinds), std::vector<std::string>{}) << "steps missing on " << FileName();

  const bool isLog = FileName() == "patch.log";
  const bool isJournal = FileName() == "Refitter.journal";
  for (const Step& step : steps) {
    for (Action action : {Action::kFail, Action::kKill}) {
      SCOPED_TRACE(std::to_string(step.index) + " " + step.kind + " " + step.path + ": " +
                   filefaults::ActionName(action));
      Prepare();
      const Outcome faulty = RunPatch(filefaults::Injecting(FileName(), step.index, action));
      ExpectLogWholeOrAbsent();
      if (action == Action::kKill) {
        EXPECT_EQ(faulty.status, 128 + SIGKILL) << faulty.output;
        ExpectEachFileOldOrNew();
        ExpectTheNextRunsMakeItWhole();
        continue;
      }
      EXPECT_TRUE(Leftovers().empty()) << Leftovers()[0];
      // A folder or file system that cannot be flushed once the new file is in place still
      // holds it: the run went well. (The journal then stays, and the next run finishes the
      // run again.) Only the journal must be on disk before the run goes on.
      if ((step.kind == "flush-folder" && !isJournal) || (step.kind == "sync" && NewVersionInPlace(steps, step))) {
        EXPECT_EQ(faulty.status, 0) << faulty.output;
        ExpectPatched();
        ExpectTheNextRunsMakeItWhole();
        continue;
      }
      const std::string reason = std::strerror(filefaults::InjectedError(step));
      // A file system that cannot be flushed is named by the folder the flush was given.
      const std::string named = step.kind == "sync" ? step.path : FileName();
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
      EXPECT_EQ(LeftOfARun(), std::vector<std::string>{});
      EXPECT_EQ(LogCode(), std::to_string(refitter::kEndCopyFailed));
      EXPECT_NE(LogWord().find(named), std::string::npos) << LogWord();
      EXPECT_NE(LogWord().find(reason), std::string::npos) << LogWord();
    }
  }
  // The journal's steps cover both ends: kills before it says "staged" are undone, after it
  // finished.
  if (isJournal) {
    EXPECT_GT(m_finished, 0);
    EXPECT_GT(m_undone, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RefitterFileFaults,
                         ::testing::Values("AP12.zip", "Refitter.journal", "ZELBridge.exe", "ZELSvr.ini", "patch.log"),
                         [](const auto& param) { return filefaults::TestNameOf(param.param); });

// Many files, some over several writes; kills at steps drawn at random among every write,
// flush, rename and folder flush of all of them. QB_FAULT_SEED repeats a draw.
class RefitterKilledInTheCopy : public ::testing::Test, public PatchedInstallation {
 protected:
  static std::map<std::string, std::string> Files(char fill, bool some) {
    std::map<std::string, std::string> files;
    for (int n = 0; n < 24; ++n) {
      if (!some || n % 3 != 0) files["f" + std::to_string(n) + ".bin"] = std::string(1000 + 7000 * n, static_cast<char>(fill + n % 5));
    }
    return files;
  }
  RefitterKilledInTheCopy() : PatchedInstallation(Files('a', true), Files('k', false)) {}
};

TEST_F(RefitterKilledInTheCopy, AtRandomStepsTheNextRunLeavesItEntirelyOldOrNew) {
  Prepare();
  const fs::path record = Temp() / "record/steps";
  fs::create_directories(record.parent_path());
  ASSERT_EQ(RunPatch(filefaults::Recording("*.bin", record)).status, 0);
  const std::vector<Step> steps = filefaults::RecordedSteps(record);
  fs::remove_all(record.parent_path());
  ASSERT_GT(steps.size(), 2 * 24u);  // every file written and renamed at least

  const char* given = std::getenv("QB_FAULT_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::mt19937 random(seed);
  for (int kill = 0; kill < 8; ++kill) {
    const Step& step = steps[std::uniform_int_distribution<std::size_t>(0, steps.size() - 1)(random)];
    SCOPED_TRACE("QB_FAULT_SEED=" + std::to_string(seed) + ": killed at " + std::to_string(step.index) + " " + step.kind +
                 " " + step.path);
    Prepare();
    EXPECT_EQ(RunPatch(filefaults::Injecting("*.bin", step.index, Action::kKill)).status, 128 + SIGKILL);
    ExpectEachFileOldOrNew();
    ExpectTheNextRunsMakeItWhole(false);  // that the patch runs after a kill, the per-step test shows
  }
}

}  // namespace
