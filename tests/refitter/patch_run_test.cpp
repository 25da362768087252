// The patch run from profile to result, with a recording view and process control, against
// containers built from the real program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "platform/profile.h"
#include "refitter/install_journal.h"
#include "refitter/install_transaction.h"
#include "refitter/patch_run.h"
#include "refitter/patch_view.h"
#include "refitter/process_control.h"
#include "refitter/run_lock.h"
#include "tests/refitter/test_support.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace refittest;
using namespace refitter;

// Records what the run shows instead of showing it, so a test can check texts, captions and
// progress after the run has returned.
class RecordingView : public PatchView {
 public:
  // Setting the range restarts the count, so position equals high_ at the end exactly when the run
  // made as many steps as it had announced.
  void SetProgressRange(int high) override {
    high_ = high;
    position = 0;
  }
  void StepProgress() override { ++position; }
  void ShowSuccess(const std::string& text) override { success = text; }
  void ShowMessage(const std::string& text, const std::string& caption) override {
    messages.push_back(caption + ": " + text);
  }
  // Answers the folder question through the profile file, as a dialog would; while chosen is empty
  // nothing is written, which stands for a dialog closed without a choice.
  void ChooseInstallFolder(const std::filesystem::path& profileFile) override {
    if (!chosen.empty()) {
      EXPECT_TRUE(platform::WritePrivateProfileString("temp", "InstallPath", chosen, profileFile));
    }
  }

  // Starts at -1, as position does, so a range that was never set differs from a range of 0.
  int high_ = -1;
  int position = -1;
  std::string success;
  std::vector<std::string> messages;
  std::string chosen;
};

// Takes the place of real processes: command lines are collected and reported as ended with 0, and
// waiting adds up time without spending it.
class RecordingProcesses : public ProcessControl {
 public:
  int RunHidden(const std::string& commandLine) override {
    lines.push_back(commandLine);
    // Called after the line is recorded, in the middle of the run, so a test can change files
    // between two steps of the patch as a real command might.
    if (onRun) onRun(commandLine);
    return 0;
  }
  std::function<void(const std::string&)> onRun;
  void Sleep(std::chrono::milliseconds period) override { slept += period; }
  std::vector<std::string> lines;
  std::chrono::milliseconds slept{0};
};

// Runs CPatchRun against a container built in a temporary folder. The redirected root is the
// subfolder "root", which holds the registry, settings and work folders; patch.exe, patch.log, the
// payload and the installed product lie beside it, under absolute paths.
class PatchRun : public ::testing::Test {
 protected:
  PatchRun() : m_root(m_temp / "root") {
    std::filesystem::create_directories(m_temp / "root/etc/quenbrook");
  }

  // An installation registered in the 64-bit view, as the product's installer leaves it.
  std::string Install(std::string_view folderName = "Program Files/Quenbrook/ZEL") {
    // The folder is outside the redirected root and is registered under its absolute path, which
    // the lookup takes as it stands.
    fs::path folder = m_temp / folderName;
    WriteFile(folder / "ZEL.exe", "old program");
    // A later call with another folder name moves the registration there, which the test of the
    // stop and restart sets relies on.
    WriteFile(m_temp / "root/etc/quenbrook/registry/HKLM64.reg",
              RegFile({{"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ZEL.exe", "Path", folder.string()}}));
    return folder.string();
  }

  // The shipped kind of profile; a check version turns the version check on.
  static std::string Profile(std::string_view extra = {}, std::string_view checkVersion = {}) {
    // An empty checkVersion keeps a CheckVersion key but switches the check off with IsCheckVer=0;
    // "9.9" gives IsCheckVer=1 and CheckVersion=9.9.
    std::string check = checkVersion.empty() ? "IsCheckVer=0\nCheckVersion=18.4\n"
                                             : "IsCheckVer=1\nCheckVersion=" + std::string(checkVersion) + "\n";
    // The extra text comes last, so it can first add keys to [Info] and then open sections of its
    // own such as [PosRun0].
    return "[Info]\nCaption=ZEL 18.4 patch\n"
           "Path=SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ZEL.exe\n"
           "RegKey=Path\nIsReg=1\nFileName=ZEL.exe\nZipName=AP12\n" + check + std::string(extra);
  }

  RunResult Run(std::string_view profile, bool silent = true, std::string_view products = {}) {
    // The container is built anew for each call, from whatever the payload folder holds by then;
    // files of an earlier call in the same test are still in it.
    BuildContainer(m_temp / "patch.exe", profile, m_temp / "payload", products);
    return RunBuilt(silent);
  }
  // Runs the container as it lies in patch.exe.
  RunResult RunBuilt(bool silent = true) {
    // Separate from Run so that a test can damage patch.exe, or prepare the log and the work
    // folder, between building the container and running it.
    PatchEnvironment env{m_temp / "patch.exe", Work(), m_temp / "root/etc/quenbrook", silent};
    return CPatchRun(env, m_view, m_processes).Run();
  }
  fs::path Work() const { return m_temp / "root/var/lib/Quenbrook/Templates"; }

  std::string Log(const char* key) {
    return platform::GetPrivateProfileString("Log", key, "<none>", m_temp / "patch.log");
  }
  bool WorkFilesGone() {
    // Covers the archive, its unpacked folder and the extracted profile. Other files of the work
    // folder, such as the journal or Roster.ini, are checked by the tests that care about them.
    return !fs::exists(m_temp / "root/var/lib/Quenbrook/Templates/AP12.zip") &&
           !fs::exists(m_temp / "root/var/lib/Quenbrook/Templates/AP12") &&
           !fs::exists(m_temp / "root/var/lib/Quenbrook/Templates/info.ini");
  }

  // Must stay ahead of m_root, whose initializer uses it.
  TempFolder m_temp;
  ScopedRoot m_root;
  RecordingView m_view;
  RecordingProcesses m_processes;
};

// One profile uses each kind of step at once, so that the recorded command lines show how the
// steps are ordered against each other.
TEST_F(PatchRun, RunsEveryStepInOrder) {
  std::string install = Install();
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new program");
  WriteFile(m_temp / "payload/AP12/QB-Folder/lang/ZELBridge.xml", "<lang/>");
  WriteFile(m_temp / "payload/AP12/For Windows/VERERIZO.INI", "[General]\nLang=en\n");
  WriteFile(m_temp / "payload/AP12/0/extra.txt", "to dest 0");
  // The profile names a target for folder 0 but none for folder 1, so this file must be passed
  // over without failing the run.
  WriteFile(m_temp / "payload/AP12/1/ignored.txt", "no FloderDest1");
  WriteFile(m_temp / "payload/AP12/PosRunExe/0/pre.sh", "");
  WriteFile(m_temp / "payload/AP12/Other/stray.txt", "deleted with the work folder");
  // An executable with FileSource=1 is looked for in the installation and must exist, or the run
  // ends with 3.
  WriteFile(fs::path(install) / "bin/helper.exe", "");
  std::string dest0 = (m_temp / "dest0").string();

  // Order 0 runs before the copy, 1 after it and 2 both times. An order without a digit, the x
  // here, counts as 0.
  RunResult result = Run(Profile("FloderDest0=" + dest0 +
                                 "\nCmdOrder0=0\nCmdText0=echo before\n"
                                 "CmdOrder1=1\nCmdText1=echo after\n"
                                 "CmdOrder2=2\nCmdText2=echo twice\n"
                                 "CmdOrder3=x\nCmdText3=echo digitless\n"
                                 "IniIniPath0=" + install + "/ZEL.ini\nIniSection0=Update\nIniKeyName0=Version\nIniValues0=18.4.1\n"
                                 "[PosRun0]\nFilePos=pre.sh\nOrder=0\n"
                                 "[PosRun1]\nFilePos=%IF%\\bin\\helper.exe\nFileSource=1\nOrder=1\n"));
  EXPECT_EQ(result.code, 0);
  EXPECT_TRUE(result.succeeded);
  EXPECT_EQ(ReadFile(fs::path(install) / "ZEL.exe"), "new program");
  EXPECT_EQ(ReadFile(fs::path(install) / "lang/ZELBridge.xml"), "<lang/>");
  // Files of the "For Windows" folder go to the settings folder under the root, not into the
  // installation.
  EXPECT_EQ(ReadFile(m_temp / "root/etc/quenbrook/VERERIZO.INI"), "[General]\nLang=en\n");
  EXPECT_EQ(ReadFile(m_temp / "dest0/extra.txt"), "to dest 0");
  EXPECT_FALSE(fs::exists(m_temp / "dest1"));
  EXPECT_EQ(platform::GetPrivateProfileString("Update", "Version", "", fs::path(install) / "ZEL.ini"), "18.4.1");
  EXPECT_TRUE(WorkFilesGone());

  const std::string work = (m_temp / "root/var/lib/Quenbrook/Templates").string();
  // Before the copy the commands come first and the executables second; after it the executables
  // come first. "echo twice" therefore appears third from the front and again at the very end, and
  // %IF% has become the install folder with forward slashes.
  EXPECT_EQ(m_processes.lines, (std::vector<std::string>{
                                   "cmd.exe /c echo before",
                                   "cmd.exe /c echo twice",
                                   "cmd.exe /c echo digitless",
                                   work + "/AP12/PosRunExe/0/pre.sh",
                                   install + "/bin/helper.exe",
                                   "cmd.exe /c echo after",
                                   "cmd.exe /c echo twice",
                               }));
  // One poll period for each of the seven command lines; the recorder only adds them up, so the
  // test itself does not wait.
  EXPECT_EQ(m_processes.slept, 7 * kPollPeriod);
  EXPECT_EQ(m_view.high_, 7);
  EXPECT_EQ(m_view.position, 7);
  EXPECT_EQ(m_view.success, "Updated successfully.");
  EXPECT_EQ(Log("ErrorWord"), "Updated successfully.");
  EXPECT_EQ(Log("ErrorCode"), "0");
}

// The install folder's path decides which programs are stopped and whether one is started again;
// the two runs differ in nothing else.
TEST_F(PatchRun, StopAndRestartSetsFollowTheFolderNames) {
  std::string install = Install("opt/QB-Kestra/Video");
  // An empty archive folder leaves nothing to copy, so the recorded lines are just the stop and
  // restart commands.
  fs::create_directories(m_temp / "payload/AP12");
  ASSERT_EQ(Run(Profile()).code, 0);
  EXPECT_EQ(m_processes.lines, (std::vector<std::string>{
                                   "cmd.exe /c QenStartupAgentService.exe -K",
                                   "cmd.exe /c taskkill /IM QenStartupAgentService.exe /T /F",
                                   "cmd.exe /c taskkill /IM QB-Kestra.exe /T /F",
                                   "cmd.exe /c \"" + install + "/QenStartupAgent.exe\"",
                               }));

  // The recorder collects across runs, so the first run's lines have to go before the second is
  // compared.
  m_processes.lines.clear();
  Install("opt/kestra-lower/Helmboard");
  ASSERT_EQ(Run(Profile()).code, 0);
  // This folder stops Helmboard.exe and Lumra.exe in place of QB-Kestra.exe, and no agent is
  // started at the end.
  EXPECT_EQ(m_processes.lines, (std::vector<std::string>{
                                   "cmd.exe /c QenStartupAgentService.exe -K",
                                   "cmd.exe /c taskkill /IM QenStartupAgentService.exe /T /F",
                                   "cmd.exe /c taskkill /IM Helmboard.exe /T /F",
                                   "cmd.exe /c taskkill /IM Lumra.exe /T /F",
                               }));
}

// Install() is not called, so the registry has no entry for the product and the lookup comes back
// empty.
TEST_F(PatchRun, NoSoftwareEndsWithThreeBeforeAnythingIsTouched) {
  fs::create_directories(m_temp / "payload/AP12");
  for (bool silent : {true, false}) {
    RunResult result = Run(Profile(), silent);
    EXPECT_EQ(result.code, kEndNotFound);
    EXPECT_FALSE(result.succeeded);
  }
  EXPECT_EQ(Log("ErrorWord"), "Cann't find the software!");
  EXPECT_EQ(Log("ErrorCode"), "3");
  // Two runs but one message: the silent run shows nothing, and the interactive one uses the
  // profile's Caption.
  EXPECT_EQ(m_view.messages, std::vector<std::string>{"ZEL 18.4 patch: Cann't find the software!"});
  EXPECT_TRUE(m_processes.lines.empty());
  EXPECT_FALSE(fs::exists(m_temp / "root/var/lib/Quenbrook/Templates/info.ini"));
}

TEST_F(PatchRun, VersionCheckOfTheInstalledProgram) {
  std::string install = Install();
  // The text file that Install() wrote carries no version, so a real program takes its place for
  // the check to read.
  fs::copy_file(RefitterProgram(), fs::path(install) / "ZEL.exe", fs::copy_options::overwrite_existing);
  WriteFile(m_temp / "payload/AP12/QB-Folder/new.txt", "n");
  // Neither 2.0 nor 1.1 fits the installed 1.0.0.1. The text of CheckVersion goes into the message
  // as it is, after the V.
  RunResult refused = Run(Profile({}, "2.0 or 1.1"));
  EXPECT_EQ(refused.code, kEndVersion);
  EXPECT_EQ(Log("ErrorWord"), "Unable to update the software. This patch is only compatible with V2.0 or 1.1 .");
  EXPECT_EQ(Log("ErrorCode"), "5");
  EXPECT_FALSE(fs::exists(fs::path(install) / "new.txt"));

  EXPECT_EQ(Run(Profile({}, "2.0 or 1.0.0")).code, 0);  // the program is 1.0.0.1
  EXPECT_TRUE(fs::exists(fs::path(install) / "new.txt"));
}

TEST_F(PatchRun, MissingExtraExecutableEndsWithThree) {
  std::string install = Install();
  WriteFile(m_temp / "payload/AP12/QB-Folder/new.txt", "n");
  // Order=0 places the missing program before the copy, so new.txt must not have reached the
  // installation.
  RunResult before = Run(Profile("[PosRun0]\nFilePos=%IF%\\missing.exe\nFileSource=1\nOrder=0\n"));
  EXPECT_EQ(before.code, kEndNotFound);
  // The code is the same 3 as for a product that is not found; the text in the log tells the two
  // apart.
  EXPECT_EQ(Log("ErrorWord"), "Cann't find the extra executable!");
  EXPECT_FALSE(fs::exists(fs::path(install) / "new.txt"));
  EXPECT_TRUE(WorkFilesGone());

  // After the copy: the copied files are taken back out.
  RunResult after = Run(Profile("[PosRun0]\nFilePos=%IF%\\missing.exe\nFileSource=1\nOrder=1\n"));
  EXPECT_EQ(after.code, kEndNotFound);
  EXPECT_EQ(Log("ErrorWord"), "Cann't find the extra executable!");
  EXPECT_FALSE(fs::exists(fs::path(install) / "new.txt"));
  EXPECT_EQ(ReadFile(fs::path(install) / "ZEL.exe"), "old program");
  EXPECT_TRUE(WorkFilesGone());

  // From the archive nothing is tested: the start fails quietly and the run goes on.
  m_processes.lines.clear();
  EXPECT_EQ(Run(Profile("[PosRun0]\nFilePos=absent.exe\nOrder=1\n")).code, 0);
  // The command line was still handed to the process control, which is why one line is recorded.
  EXPECT_EQ(m_processes.lines.size(), 1u);
}

TEST_F(PatchRun, CopyFailureEndsWithSixAndRemovesTheWorkFiles) {
  std::string install = Install();
  WriteFile(m_temp / "payload/AP12/QB-Folder/sub/deep/file.txt", "x");
  // A plain file named deep stands where the payload needs a folder of that name, so creating
  // sub/deep/file.txt fails with "Not a directory".
  WriteFile(fs::path(install) / "sub/deep", "a file where a folder must go");
  for (bool silent : {true, false}) {
    RunResult result = Run(Profile(), silent);
    EXPECT_EQ(result.code, kEndCopyFailed);
    // Checked after both runs, as leftovers of the silent one could otherwise be hidden by the
    // interactive one.
    EXPECT_TRUE(WorkFilesGone());
  }
  const std::string text =
      "Unable to update patch.exe. Please close all Quenbrook programs and install the update again. Cannot write " +
      install + "/sub/deep/file.txt: Not a directory.";
  EXPECT_EQ(Log("ErrorWord"), text);
  EXPECT_EQ(Log("ErrorCode"), "6");
  // The interactive run shows the same text that is logged; the silent run added no message.
  EXPECT_EQ(m_view.messages, std::vector<std::string>{"ZEL 18.4 patch: " + text});
}

TEST_F(PatchRun, WithoutAnArchiveOnlyTheZipBesideTheProgramServes) {
  std::string install = Install();
  fs::create_directories(m_temp / "payload/AP12");
  BuildContainer(m_temp / "patch.exe", Profile(), m_temp / "payload");
  // A program without trailer digits beyond its end: the archive offset is past the trailer.
  std::string bytes = ReadFile(m_temp / "patch.exe");
  // The last 16 bytes are the trailer, and its first 15 are the decimal offset of the archive.
  // Replacing digits by digits keeps the file's length, so the offset alone is wrong.
  bytes.replace(bytes.size() - 16, 15, "999999999999999");
  WriteFile(m_temp / "patch.exe", bytes);
  PatchEnvironment env{m_temp / "patch.exe", m_temp / "root/var/lib/Quenbrook/Templates",
                       m_temp / "root/etc/quenbrook", true};

  // There is no AP12.zip beside the program yet, so nothing can stand in for the unreadable
  // archive.
  RunResult broken = CPatchRun(env, m_view, m_processes).Run();
  EXPECT_EQ(broken.code, kEndBrokenPatch);
  EXPECT_EQ(Log("ErrorCode"), "7");

  // Named after the profile's ZipName, and with the same AP12 top folder that the container's own
  // archive has.
  MakeZip(m_temp / "AP12.zip", {{"AP12/QB-Folder/beside.txt", "from beside"}});
  // The container is still broken here; the run succeeds through the zip alone.
  RunResult beside = CPatchRun(env, m_view, m_processes).Run();
  EXPECT_EQ(beside.code, 0);
  EXPECT_TRUE(beside.succeeded);
  EXPECT_EQ(ReadFile(fs::path(install) / "beside.txt"), "from beside");
  EXPECT_TRUE(fs::exists(m_temp / "AP12.zip"));  // never deleted
}

// With FileName=ALL the profile names no product of its own; the product table in the container
// decides whether anything is installed.
TEST_F(PatchRun, AllModeNeedsOneInstalledProduct) {
  fs::create_directories(m_temp / "payload/AP12");
  WriteFile(m_temp / "payload/AP12/0/f.txt", "f");
  std::string lumra = (m_temp / "lumra").string();
  std::string profile = "[Info]\nFileName=ALL\nIsCheckVer=1\nZipName=AP12\nFloderDest0=" + lumra + "\n";
  // The first entry counts as installed once its folder exists, and the entry named ALL closes the
  // table.
  std::string table = "[0]\nDisplayName=Lumra\nPath=" + lumra + "\n[1]\nDisplayName=ALL\n";

  EXPECT_EQ(Run(profile, true, table).code, kEndNotFound);
  // Creating the folder is the one change between the refused run and the successful one.
  fs::create_directories(lumra);
  // Found through the table: the run goes on without a version check and copies the numbered
  // folder (an archive with a product part would fail on the empty install folder).
  EXPECT_EQ(Run(profile, true, table).code, 0);
  EXPECT_EQ(ReadFile(m_temp / "lumra/f.txt"), "f");
  // Unlike the archive and the profile, the table's copy stays in the work folder after the run.
  EXPECT_TRUE(fs::exists(m_temp / "root/var/lib/Quenbrook/Templates/Roster.ini"));
}

// No Install() here: the registry knows no product, so the copy can reach this folder only through
// the view's answer.
TEST_F(PatchRun, QuestionMarkUsesTheChosenFolder) {
  std::string chosen = (m_temp / "chosen").string();
  WriteFile(m_temp / "chosen/ZEL.exe", "old");
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new");
  m_view.chosen = chosen;
  // Interactive, because a folder has to be asked for; the view writes the answer into the run's
  // extracted profile.
  EXPECT_EQ(Run("[Info]\nPath=?\nFileName=ZEL.exe\nIsCheckVer=0\nZipName=AP12\n", false).code, 0);
  EXPECT_EQ(ReadFile(m_temp / "chosen/ZEL.exe"), "new");
}

TEST_F(PatchRun, WorkFolderIsPrivate) {
  Install();
  fs::create_directories(m_temp / "payload/AP12");
  fs::path work = m_temp / "root/var/lib/Quenbrook/Templates";
  // The folder is there beforehand and the next line opens it to everyone, so the run has to
  // tighten an existing folder and not merely create a new one correctly.
  fs::create_directories(work);
  ::chmod(work.c_str(), 0777);
  ASSERT_EQ(Run(Profile()).code, 0);
  struct stat st{};
  ::stat(work.c_str(), &st);
  // Permission bits alone are compared, without the file type: access for the owner and nobody
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::remove_all(work);
  // Now a symbolic link stands in place of the work folder. It may be created before its target,
  // which follows on the next line.
  fs::create_directory_symlink(m_temp / "elsewhere", work);
  fs::create_directories(m_temp / "elsewhere");
  EXPECT_EQ(Run(Profile()).code, kEndCopyFailed);
  // The run must refuse the link before writing anything, since files written through it would
  // land in this folder.
  EXPECT_TRUE(fs::is_empty(m_temp / "elsewhere"));
  EXPECT_EQ(Log("ErrorWord"), "Unable to update patch.exe. Please close all Quenbrook programs and install the update "
                              "again. The work folder is not a folder of this user: " + work.string() + ".");
}

// Every file under the folders, with contents, to show a tree is exactly as it was.
std::map<std::string, std::string> Snapshot(const std::vector<fs::path>& folders) {
  std::map<std::string, std::string> tree;
  for (const fs::path& folder : folders) {
    // A folder that does not exist adds no entries, so a snapshot can also be taken where the
    // folder may be absent.
    if (!fs::exists(folder)) continue;
    // Folders are recorded too, with "/" for contents, so an empty folder left behind shows up as
    // a difference. Permissions and times are not compared.
    for (auto& entry : fs::recursive_directory_iterator(folder))
      tree[entry.path().string()] = entry.is_directory() ? "/" : ReadFile(entry.path());
  }
  return tree;
}

TEST_F(PatchRun, AnotherRunHoldsTheLockSoNothingIsTouched) {
  std::string install = Install();
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new program");
  BuildContainer(m_temp / "patch.exe", Profile(), m_temp / "payload");
  // Log and archive get contents that no run here would write, so any replacement by the refused
  // run is noticed.
  WriteFile(m_temp / "patch.log", "[Log]\nErrorWord=the running one's\nErrorCode=0\n");
  WriteFile(Work() / "AP12.zip", "the running one's archive");
  // The lock is held by this object until the test ends, while the run tries to take it through
  // another object of the same process; the second taker must be refused even so.
  CRunLock running;
  ASSERT_EQ(running.Take(Work()), CRunLock::Outcome::kTaken);

  for (bool silent : {true, false}) {
    RunResult refused = RunBuilt(silent);
    EXPECT_EQ(refused.code, kEndAnotherRun);
    EXPECT_NE(refused.text.find(Work().string() + "/Refitter.lock is locked"), std::string::npos) << refused.text;
  }
  // A silent run normally replaces the log at its start, so the refusal has to come before that
  // step or it would destroy the other run's log.
  EXPECT_EQ(ReadFile(m_temp / "patch.log"), "[Log]\nErrorWord=the running one's\nErrorCode=0\n");
  EXPECT_EQ(ReadFile(Work() / "AP12.zip"), "the running one's archive");
  EXPECT_FALSE(fs::exists(Work() / "info.ini"));
  EXPECT_EQ(ReadFile(fs::path(install) / "ZEL.exe"), "old program");
  EXPECT_TRUE(m_processes.lines.empty());
  // The interactive run says it in a message box under the patch's caption.
  ASSERT_EQ(m_view.messages.size(), 1u);
  EXPECT_TRUE(m_view.messages[0].starts_with("ZEL 18.4 patch: Another patch is running")) << m_view.messages[0];
}

TEST_F(PatchRun, ABrokenPatchInstallsNothingAndSaysWhy) {
  // This folder name has a program that is started again after the run, which the last check of
  // the loop needs.
  std::string install = Install("opt/QB-Kestra/Video");
  // Long and uniform, so it is stored compressed and the run has to unpack it to notice damage.
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", std::string(200000, 'n'));
  WriteFile(m_temp / "payload/AP12/QB-Folder/b.txt", "b");
  BuildContainer(m_temp / "good.exe", Profile(), m_temp / "payload");
  const std::string good = ReadFile(m_temp / "good.exe");
  // Reads the archive's offset from the trailer: 15 digits, starting 16 bytes before the end.
  const std::size_t offset = std::stoull(good.substr(good.size() - 16, 15));
  std::string corrupt = good;
  std::size_t inside = corrupt.find(std::string(64, 'n'));
  ASSERT_EQ(inside, std::string::npos);  // deflated: flip a byte of the compressed data instead
  // Flips one bit 100 bytes into the archive. The length and the trailer stay right, so the damage
  // shows only when the entry is read.
  corrupt[offset + 100] ^= 0x20;
  std::string intoImage = good;
  char digits[16];
  // Points the trailer 64 bytes before the archive, into the program itself. Zero padding keeps
  // the 15 digits, and the buffer's 16th byte takes the terminator.
  std::snprintf(digits, sizeof digits, "%015zu", offset - 64);
  intoImage.replace(intoImage.size() - 16, 15, digits);

  // Each case pairs a damaged container with words its message must contain. Cutting short drops
  // half of what follows the offset: with offset 1000 and size 1400, 1200 bytes remain and the
  // trailer is lost.
  struct Case {
    const char* what;
    std::string container;
    const char* says;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - (good.size() - offset) / 2), "carries no archive"},
      {"trailer into the program", intoImage, "points into the program"},
      {"a damaged entry", corrupt, "AP12/QB-Folder/ZEL.exe"},
  };
  // Taken once for all cases, as no case may change the installation.
  const auto before = Snapshot({install});
  for (const Case& c : cases) {
    WriteFile(m_temp / "patch.exe", c.container);
    WriteFile(m_temp / "patch.log", "[Log]\nErrorWord=Updated successfully.\nErrorCode=0\n");  // an earlier run's
    // Without this the restart line checked below could be left over from the case before.
    m_processes.lines.clear();
    RunResult result = RunBuilt();
    EXPECT_EQ(result.code, kEndBrokenPatch) << c.what << ": " << result.text;
    EXPECT_TRUE(result.text.starts_with("The patch patch.exe is damaged and was not installed: ")) << result.text;
    EXPECT_NE(result.text.find(c.says), std::string::npos) << c.what << ": " << result.text;
    EXPECT_EQ(Log("ErrorCode"), "7") << c.what;
    EXPECT_EQ(Log("ErrorWord"), result.text) << c.what;
    EXPECT_EQ(Snapshot({install}), before) << c.what;
    EXPECT_TRUE(WorkFilesGone()) << c.what;
    // The product stopped for the patch is started again: its installation is as it was.
    ASSERT_FALSE(m_processes.lines.empty());
    EXPECT_EQ(m_processes.lines.back(), "cmd.exe /c \"" + install + "/QenStartupAgent.exe\"") << c.what;
  }
}

// The payload replaces files, adds files and adds a folder in two places before one target fails,
// so putting back means restoring old contents as well as removing what is new.
TEST_F(PatchRun, AFailedCopyPutsEveryFolderBackAsItWas) {
  std::string install = Install();
  WriteFile(fs::path(install) / "lang/ZELBridge.xml", "old language");
  WriteFile(m_temp / "root/etc/quenbrook/VERERIZO.INI", "[General]\nLang=de\n");
  WriteFile(m_temp / "payload/AP12/For Windows/VERERIZO.INI", "[General]\nLang=en\n");
  WriteFile(m_temp / "payload/AP12/For Windows/new.ini", "new");
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new program");
  WriteFile(m_temp / "payload/AP12/QB-Folder/lang/ZELBridge.xml", "new language");
  WriteFile(m_temp / "payload/AP12/QB-Folder/plugins/one/p.so", "new folder");
  WriteFile(m_temp / "payload/AP12/0/extra.txt", "to dest 0");
  // FloderDest0 points below this plain file, so its folder cannot be created.
  WriteFile(m_temp / "blocker", "a file where dest 0's folder must go");
  // Both places are compared: the product's folder and the settings folder that receives the "For
  // Windows" files.
  const std::vector<fs::path> touched = {install, m_temp / "root/etc/quenbrook"};
  const auto before = Snapshot(touched);

  RunResult result = Run(Profile("FloderDest0=" + (m_temp / "blocker/dest0").string() + "\n"));
  EXPECT_EQ(result.code, kEndCopyFailed);
  const std::string detail = "Cannot create the folder " + (m_temp / "blocker/dest0").string() + ": Not a directory.";
  EXPECT_TRUE(result.text.ends_with(detail)) << result.text;
  EXPECT_EQ(Log("ErrorWord"), result.text);
  EXPECT_EQ(Snapshot(touched), before);
  EXPECT_TRUE(WorkFilesGone());
}

TEST_F(PatchRun, AFailedSettingsEditPutsTheCopiedFilesBack) {
  std::string install = Install();
  WriteFile(fs::path(install) / "ZELSvr.ini", "[General]\nBridgeVersion=1.0\n");
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new program");
  const auto before = Snapshot({install});
  // The first edit can be made, the second names a file in a folder that does not exist. The
  // failure must therefore undo BridgeVersion=2.0 along with the copied program.
  RunResult result = Run(Profile("IniIniPath0=" + install + "/ZELSvr.ini\nIniSection0=General\nIniKeyName0=BridgeVersion\nIniValues0=2.0\n"
                                 "IniIniPath1=" + install + "/missing/x.ini\nIniSection1=S\nIniKeyName1=K\nIniValues1=V\n"));
  EXPECT_EQ(result.code, kEndCopyFailed);
  EXPECT_TRUE(result.text.ends_with("Cannot write [S] K into " + install + "/missing/x.ini: No such file or directory."))
      << result.text;
  EXPECT_EQ(Snapshot({install}), before);

  // An edit of no file at all (an empty path in the profile) fails the same way.
  result = Run(Profile("IniIniPath0=\nIniSection0=S\nIniKeyName0=K\nIniValues0=V\n"));
  // The message has nothing between "into" and the colon, because the path it quotes is empty.
  EXPECT_EQ(result.code, kEndCopyFailed);
  EXPECT_TRUE(result.text.ends_with("Cannot write [S] K into : No such file or directory.")) << result.text;
  EXPECT_EQ(Snapshot({install}), before);
  // Once everything is put back the journal has to go, or the next run would take this one for
  // interrupted.
  EXPECT_FALSE(fs::exists(Work() / kJournalName));
}

TEST_F(PatchRun, ASilentRunAlwaysLeavesItsOwnLogOrSaysItCannot) {
  std::string install = Install();
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new program");

  // An earlier log with more in it is replaced whole.
  WriteFile(m_temp / "patch.log", "[Log]\nErrorWord=old\nErrorCode=6\n[Other]\nKey=1\n");
  EXPECT_EQ(Run(Profile()).code, kEndOk);
  // The [Other] section is gone as well: the old file is replaced, not edited key by key.
  EXPECT_EQ(ReadFile(m_temp / "patch.log"), "[Log]\nErrorWord=Updated successfully.\nErrorCode=0\n");

  // A log that cannot be removed stops the run before its first step.
  WriteFile(fs::path(install) / "ZEL.exe", "old program");
  fs::remove(m_temp / "patch.log");
  // A folder with something in it takes the log's name; an empty one could simply be removed, and
  // the run would go on.
  fs::create_directories(m_temp / "patch.log/in the way");
  RunResult blocked = RunBuilt();
  EXPECT_EQ(blocked.code, kEndLogNotWritten);
  EXPECT_EQ(ReadFile(fs::path(install) / "ZEL.exe"), "old program");
  // The profile was not even extracted, which shows how early the run stopped.
  EXPECT_FALSE(fs::exists(Work() / "info.ini"));

  // A log that cannot be written at the end turns the run's code into the log's failure.
  fs::remove_all(m_temp / "patch.log");
  // The command is not really run; this callback blocks the log's name in the middle of the run,
  // after the old log was cleared away.
  m_processes.onRun = [&](const std::string&) { fs::create_directories(m_temp / "patch.log/made by a command"); };
  RunResult unlogged = Run(Profile("CmdOrder0=0\nCmdText0=mkdir patch.log\n"));
  EXPECT_EQ(unlogged.code, kEndLogNotWritten);
  // The flag and the code part here: the patch is installed, but the code reports the missing log.
  EXPECT_TRUE(unlogged.succeeded);
  EXPECT_EQ(ReadFile(fs::path(install) / "ZEL.exe"), "new program");
}

// A run of another patch that was killed: the next run of any patch, even one its version check
// refuses, finishes it when every file was staged and undoes it otherwise, before that check.
TEST_F(PatchRun, AKilledRunIsMadeWholeBeforeTheVersionCheckOfTheNext) {
  std::string install = Install();
  WriteFile(fs::path(install) / "ZELBridge.xml", "old language");
  // The next patch brings no files, so new contents in the installation can come only from the
  // interrupted run.
  fs::create_directories(m_temp / "payload/AP12");
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "killed while renaming" : "killed while staging");
    {
      fs::create_directories(Work());
      // Goes out of scope with its journal and staged files still on disk, the state a killed
      // process leaves. The steps follow the run's order: plan, begin, stage, flush, put in place.
      InstallTransaction killed(Work());
      const std::vector<std::string> names = {"ZEL.exe", "ZELBridge.xml"};
      // PlanFile hands out the numbers 0 and 1 in the order of the calls; the later steps name
      // their files by them.
      for (std::size_t n = 0; n < names.size(); ++n)
        ASSERT_EQ(std::get<std::size_t>(killed.PlanFile(fs::path(install) / names[n])), n);
      ASSERT_EQ(killed.Begin(), std::nullopt);
      // Both files are staged in either pass. What separates the passes is the flush below, not
      // the number of staged files.
      for (std::size_t target : {0u, 1u}) {
        auto fd = std::get<platform::UniqueFd>(killed.StageFile(target));
        const std::string bytes = target == 0 ? "new program" : "new language";
        ASSERT_EQ(::write(fd.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(killed.FinishStaged(target, std::move(fd), 0644, std::nullopt), std::nullopt);
      }
      // FlushStaged marks the point from which recovery goes forward. ZEL.exe alone is then put in
      // place, so ZELBridge.xml is left for the next run to finish.
      if (staged) {
        ASSERT_EQ(killed.FlushStaged(), std::nullopt);
        ASSERT_EQ(killed.PutInPlace(0), std::nullopt);
      }
    }
    testsupport::StderrCapture trace;
    // Version 9.9 makes the run refuse its own patch, so the recovery must have happened on the
    // way to that refusal.
    RunResult refused = Run(Profile({}, "9.9"));
    EXPECT_EQ(refused.code, kEndVersion);
    EXPECT_EQ(ReadFile(m_temp / "patch.log"),
              "[Log]\nErrorWord=Unable to update the software. This patch is only compatible with V9.9 .\nErrorCode=5\n");
    EXPECT_EQ(ReadFile(fs::path(install) / "ZEL.exe"), staged ? "new program" : "old program");
    EXPECT_EQ(ReadFile(fs::path(install) / "ZELBridge.xml"), staged ? "new language" : "old language");
    // Two entries, the program and the language file: no staged file or kept old version remains
    // beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 2);
    EXPECT_FALSE(fs::exists(Work() / kJournalName));

    // Positions of the two lines in the captured trace, compared below to prove their order.
    std::size_t found = 0, profile = 0;
    ASSERT_TRUE(trace.WaitForLine("Refit : An interrupted patch run left " + (Work() / kJournalName).string() + ": " +
                                      (staged ? "it had staged every file, so it is finished"
                                              : "it had not staged every file, so it is undone"),
                                  std::chrono::seconds(5), 0, &found));
    // The counts follow from the setup: one file was still to be put in place, or two staged files
    // had to be removed with no old version to restore.
    ASSERT_TRUE(trace.WaitForLine(staged ? "Refit : Finished the interrupted patch run: 1 files put in place, 0 settings edits made"
                                         : "Refit : Undid the interrupted patch run: 0 old versions put back, 2 staged files, new files and folders removed",
                                  std::chrono::seconds(5)));
    ASSERT_TRUE(trace.WaitForLine("Refit : IniPath = ", std::chrono::seconds(5), 0, &profile));
    EXPECT_LT(found, profile);  // before the profile is even read
    // The pass that finishes the killed run leaves new contents, and each pass has to start from
    // the old ones.
    WriteFile(fs::path(install) / "ZEL.exe", "old program");
    WriteFile(fs::path(install) / "ZELBridge.xml", "old language");
  }
}

// Without a readable journal the run cannot tell what to finish or undo, so it must stop and keep
// the file as it is.
TEST_F(PatchRun, AJournalThatCannotBeReadEndsTheRunWithSixAndStays) {
  std::string install = Install();
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new program");
  fs::create_directories(Work());
  WriteFile(Work() / kJournalName, "not a journal\n");
  RunResult result = Run(Profile());
  EXPECT_EQ(result.code, kEndCopyFailed);
  EXPECT_EQ(Log("ErrorWord"), "Unable to update patch.exe. Please close all Quenbrook programs and install the update again. "
                              "An interrupted patch run could not be made whole: The journal cannot be read (it does not "
                              "begin with \"refitter journal 1\"): " + (Work() / kJournalName).string() + ".");
  // Nothing of the new patch may be installed on top of an unresolved state.
  EXPECT_EQ(ReadFile(fs::path(install) / "ZEL.exe"), "old program");
  EXPECT_EQ(ReadFile(Work() / kJournalName), "not a journal\n");
}

// The copy takes exactly what was staged: a staged file that a command before the copy removed
// fails the run, which puts back what it had replaced.
TEST_F(PatchRun, AStagedFileGoneBeforeTheCopyFailsTheRun) {
  std::string install = Install();
  WriteFile(fs::path(install) / "b.txt", "old b");
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new program");
  WriteFile(m_temp / "payload/AP12/QB-Folder/b.txt", "new b");
  // The staged copy waits beside its target as .b.txt.refitter-new. A command of order 0 runs
  // after staging and before the copy, which is when this removes it.
  m_processes.onRun = [&](const std::string&) { fs::remove(fs::path(install) / ".b.txt.refitter-new"); };
  RunResult result = Run(Profile("CmdOrder0=0\nCmdText0=clean up\n"));
  EXPECT_EQ(result.code, kEndCopyFailed);
  EXPECT_TRUE(result.text.ends_with("Cannot replace " + install + "/b.txt: No such file or directory.")) << result.text;
  EXPECT_EQ(ReadFile(fs::path(install) / "ZEL.exe"), "old program");
  EXPECT_EQ(ReadFile(fs::path(install) / "b.txt"), "old b");
  // The two original files are all that is left, with no staged copy of either.
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 2);
  EXPECT_FALSE(fs::exists(Work() / kJournalName));
}

// A file that a command before the copy removed cannot be kept for putting back: the run fails
// and the installation goes back to what the command left, without that file.
TEST_F(PatchRun, ATargetACommandRemovedFailsTheCopy) {
  std::string install = Install();
  WriteFile(fs::path(install) / "b.txt", "old b");
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new program");
  WriteFile(m_temp / "payload/AP12/QB-Folder/b.txt", "new b");
  // Other command lines pass without effect; the target disappears just when the profile's own
  // command runs.
  m_processes.onRun = [&](const std::string& line) {
    if (line == "cmd.exe /c remove b") fs::remove(fs::path(install) / "b.txt");
  };
  RunResult result = Run(Profile("CmdOrder0=0\nCmdText0=remove b\n"));
  EXPECT_EQ(result.code, kEndCopyFailed);
  // The failure comes from keeping the old version, a step before replacing; the staged b.txt must
  // not be put in place without something to go back to.
  EXPECT_TRUE(result.text.ends_with("Cannot keep the old version of " + install + "/b.txt: No such file or directory."))
      << result.text;
  EXPECT_EQ(ReadFile(fs::path(install) / "ZEL.exe"), "old program");
  EXPECT_FALSE(fs::exists(fs::path(install) / "b.txt"));
  // Just ZEL.exe is left: b.txt is not created anew, and its staged copy is removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 1);
}

}  // namespace
