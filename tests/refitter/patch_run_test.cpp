// The patch run from profile to result, with a recording view and process control, against
// containers built from the real program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/profile.h"
#include "refitter/patch_run.h"
#include "refitter/patch_view.h"
#include "refitter/process_control.h"
#include "tests/refitter/test_support.h"

namespace {

using namespace refittest;
using namespace refitter;

class RecordingView : public PatchView {
 public:
  void SetProgressRange(int high) override {
    high_ = high;
    position = 0;
  }
  void StepProgress() override { ++position; }
  void ShowSuccess(const std::string& text) override { success = text; }
  void ShowMessage(const std::string& text, const std::string& caption) override {
    messages.push_back(caption + ": " + text);
  }
  void ChooseInstallFolder(const std::filesystem::path& profileFile) override {
    if (!chosen.empty()) platform::WritePrivateProfileString("temp", "InstallPath", chosen, profileFile);
  }

  int high_ = -1;
  int position = -1;
  std::string success;
  std::vector<std::string> messages;
  std::string chosen;
};

class RecordingProcesses : public ProcessControl {
 public:
  int RunHidden(const std::string& commandLine) override {
    lines.push_back(commandLine);
    return 0;
  }
  void Sleep(std::chrono::milliseconds period) override { slept += period; }
  std::vector<std::string> lines;
  std::chrono::milliseconds slept{0};
};

class PatchRun : public ::testing::Test {
 protected:
  PatchRun() : m_root(m_temp / "root") {
    std::filesystem::create_directories(m_temp / "root/etc/quenbrook");
  }

  // An installation registered in the 64-bit view, as the product's installer leaves it.
  std::string Install(std::string_view folderName = "Program Files/Quenbrook/ZEL") {
    fs::path folder = m_temp / folderName;
    WriteFile(folder / "ZEL.exe", "old program");
    WriteFile(m_temp / "root/etc/quenbrook/registry/HKLM64.reg",
              RegFile({{"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ZEL.exe", "Path", folder.string()}}));
    return folder.string();
  }

  // The shipped kind of profile; a check version turns the version check on.
  static std::string Profile(std::string_view extra = {}, std::string_view checkVersion = {}) {
    std::string check = checkVersion.empty() ? "IsCheckVer=0\nCheckVersion=18.4\n"
                                             : "IsCheckVer=1\nCheckVersion=" + std::string(checkVersion) + "\n";
    return "[Info]\nCaption=ZEL 18.4 patch\n"
           "Path=SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ZEL.exe\n"
           "RegKey=Path\nIsReg=1\nFileName=ZEL.exe\nZipName=AP12\n" + check + std::string(extra);
  }

  RunResult Run(std::string_view profile, bool silent = true, std::string_view products = {}) {
    BuildContainer(m_temp / "patch.exe", profile, m_temp / "payload", products);
    PatchEnvironment env{m_temp / "patch.exe", m_temp / "root/var/lib/Quenbrook/Templates",
                         m_temp / "root/etc/quenbrook", silent};
    return CPatchRun(env, m_view, m_processes).Run();
  }

  std::string Log(const char* key) {
    return platform::GetPrivateProfileString("Log", key, "<none>", m_temp / "patch.log");
  }
  bool WorkFilesGone() {
    return !fs::exists(m_temp / "root/var/lib/Quenbrook/Templates/AP12.zip") &&
           !fs::exists(m_temp / "root/var/lib/Quenbrook/Templates/AP12") &&
           !fs::exists(m_temp / "root/var/lib/Quenbrook/Templates/info.ini");
  }

  TempFolder m_temp;
  ScopedRoot m_root;
  RecordingView m_view;
  RecordingProcesses m_processes;
};

TEST_F(PatchRun, RunsEveryStepInOrder) {
  std::string install = Install();
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new program");
  WriteFile(m_temp / "payload/AP12/QB-Folder/lang/ZELBridge.xml", "<lang/>");
  WriteFile(m_temp / "payload/AP12/For Windows/VERERIZO.INI", "[General]\nLang=en\n");
  WriteFile(m_temp / "payload/AP12/0/extra.txt", "to dest 0");
  WriteFile(m_temp / "payload/AP12/1/ignored.txt", "no FloderDest1");
  WriteFile(m_temp / "payload/AP12/PosRunExe/0/pre.sh", "");
  WriteFile(m_temp / "payload/AP12/Other/stray.txt", "deleted with the work folder");
  WriteFile(fs::path(install) / "bin/helper.exe", "");
  std::string dest0 = (m_temp / "dest0").string();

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
  EXPECT_EQ(ReadFile(m_temp / "root/etc/quenbrook/VERERIZO.INI"), "[General]\nLang=en\n");
  EXPECT_EQ(ReadFile(m_temp / "dest0/extra.txt"), "to dest 0");
  EXPECT_FALSE(fs::exists(m_temp / "dest1"));
  EXPECT_EQ(platform::GetPrivateProfileString("Update", "Version", "", fs::path(install) / "ZEL.ini"), "18.4.1");
  EXPECT_TRUE(WorkFilesGone());

  const std::string work = (m_temp / "root/var/lib/Quenbrook/Templates").string();
  EXPECT_EQ(m_processes.lines, (std::vector<std::string>{
                                   "cmd.exe /c echo before",
                                   "cmd.exe /c echo twice",
                                   "cmd.exe /c echo digitless",
                                   work + "/AP12/PosRunExe/0/pre.sh",
                                   install + "/bin/helper.exe",
                                   "cmd.exe /c echo after",
                                   "cmd.exe /c echo twice",
                               }));
  EXPECT_EQ(m_processes.slept, 7 * kPollPeriod);
  EXPECT_EQ(m_view.high_, 7);
  EXPECT_EQ(m_view.position, 7);
  EXPECT_EQ(m_view.success, "Updated successfully.");
  EXPECT_EQ(Log("ErrorWord"), "Updated successfully.");
  EXPECT_EQ(Log("ErrorCode"), "0");
}

TEST_F(PatchRun, StopAndRestartSetsFollowTheFolderNames) {
  std::string install = Install("opt/QB-Kestra/Video");
  fs::create_directories(m_temp / "payload/AP12");
  ASSERT_EQ(Run(Profile()).code, 0);
  EXPECT_EQ(m_processes.lines, (std::vector<std::string>{
                                   "cmd.exe /c QenStartupAgentService.exe -K",
                                   "cmd.exe /c taskkill /IM QenStartupAgentService.exe /T /F",
                                   "cmd.exe /c taskkill /IM QB-Kestra.exe /T /F",
                                   "cmd.exe /c \"" + install + "/QenStartupAgent.exe\"",
                               }));

  m_processes.lines.clear();
  Install("opt/kestra-lower/Helmboard");
  ASSERT_EQ(Run(Profile()).code, 0);
  EXPECT_EQ(m_processes.lines, (std::vector<std::string>{
                                   "cmd.exe /c QenStartupAgentService.exe -K",
                                   "cmd.exe /c taskkill /IM QenStartupAgentService.exe /T /F",
                                   "cmd.exe /c taskkill /IM Helmboard.exe /T /F",
                                   "cmd.exe /c taskkill /IM Lumra.exe /T /F",
                               }));
}

TEST_F(PatchRun, NoSoftwareEndsWithThreeBeforeAnythingIsTouched) {
  fs::create_directories(m_temp / "payload/AP12");
  for (bool silent : {true, false}) {
    RunResult result = Run(Profile(), silent);
    EXPECT_EQ(result.code, kEndNotFound);
    EXPECT_FALSE(result.succeeded);
  }
  EXPECT_EQ(Log("ErrorWord"), "Cann't find the software!");
  EXPECT_EQ(Log("ErrorCode"), "3");
  EXPECT_EQ(m_view.messages, std::vector<std::string>{"ZEL 18.4 patch: Cann't find the software!"});
  EXPECT_TRUE(m_processes.lines.empty());
  EXPECT_FALSE(fs::exists(m_temp / "root/var/lib/Quenbrook/Templates/info.ini"));
}

TEST_F(PatchRun, VersionCheckOfTheInstalledProgram) {
  std::string install = Install();
  fs::copy_file(RefitterProgram(), fs::path(install) / "ZEL.exe", fs::copy_options::overwrite_existing);
  WriteFile(m_temp / "payload/AP12/QB-Folder/new.txt", "n");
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
  RunResult before = Run(Profile("[PosRun0]\nFilePos=%IF%\\missing.exe\nFileSource=1\nOrder=0\n"));
  EXPECT_EQ(before.code, kEndNotFound);
  EXPECT_EQ(Log("ErrorWord"), "Cann't find the extra executable!");
  EXPECT_FALSE(fs::exists(fs::path(install) / "new.txt"));
  EXPECT_TRUE(fs::exists(m_temp / "root/var/lib/Quenbrook/Templates/AP12.zip"));  // work files stay

  RunResult after = Run(Profile("[PosRun0]\nFilePos=%IF%\\missing.exe\nFileSource=1\nOrder=1\n"));
  EXPECT_EQ(after.code, kEndNotFound);
  EXPECT_TRUE(fs::exists(fs::path(install) / "new.txt"));  // the copy had happened

  // From the archive nothing is tested: the start fails quietly and the run goes on.
  m_processes.lines.clear();
  EXPECT_EQ(Run(Profile("[PosRun0]\nFilePos=absent.exe\nOrder=1\n")).code, 0);
  EXPECT_EQ(m_processes.lines.size(), 1u);
}

TEST_F(PatchRun, CopyFailureEndsWithSixAndRemovesTheWorkFiles) {
  std::string install = Install();
  WriteFile(m_temp / "payload/AP12/QB-Folder/sub/deep/file.txt", "x");
  WriteFile(fs::path(install) / "sub/deep", "a file where a folder must go");
  for (bool silent : {true, false}) {
    RunResult result = Run(Profile(), silent);
    EXPECT_EQ(result.code, kEndCopyFailed);
    EXPECT_TRUE(WorkFilesGone());
  }
  const std::string text =
      "Unable to update patch.exe. Please close all Quenbrook programs and install the update again.";
  EXPECT_EQ(Log("ErrorWord"), text);
  EXPECT_EQ(Log("ErrorCode"), "6");
  EXPECT_EQ(m_view.messages, std::vector<std::string>{"ZEL 18.4 patch: " + text});
}

TEST_F(PatchRun, WithoutAnArchiveTheZipBesideTheProgramServes) {
  std::string install = Install();
  fs::create_directories(m_temp / "payload/AP12");
  BuildContainer(m_temp / "patch.exe", Profile(), m_temp / "payload");
  // A program without trailer digits beyond its end: the archive offset is past the trailer.
  std::string bytes = ReadFile(m_temp / "patch.exe");
  bytes.replace(bytes.size() - 16, 15, "999999999999999");
  WriteFile(m_temp / "patch.exe", bytes);
  PatchEnvironment env{m_temp / "patch.exe", m_temp / "root/var/lib/Quenbrook/Templates",
                       m_temp / "root/etc/quenbrook", true};

  RunResult quiet = CPatchRun(env, m_view, m_processes).Run();
  EXPECT_EQ(quiet.code, 0);
  EXPECT_FALSE(quiet.succeeded);
  EXPECT_FALSE(fs::exists(m_temp / "patch.log"));

  MakeZip(m_temp / "AP12.zip", {{"AP12/QB-Folder/beside.txt", "from beside"}});
  RunResult beside = CPatchRun(env, m_view, m_processes).Run();
  EXPECT_EQ(beside.code, 0);
  EXPECT_TRUE(beside.succeeded);
  EXPECT_EQ(ReadFile(fs::path(install) / "beside.txt"), "from beside");
  EXPECT_TRUE(fs::exists(m_temp / "AP12.zip"));  // never deleted
}

TEST_F(PatchRun, AllModeNeedsOneInstalledProduct) {
  fs::create_directories(m_temp / "payload/AP12");
  WriteFile(m_temp / "payload/AP12/0/f.txt", "f");
  std::string lumra = (m_temp / "lumra").string();
  std::string profile = "[Info]\nFileName=ALL\nIsCheckVer=1\nZipName=AP12\nFloderDest0=" + lumra + "\n";
  std::string table = "[0]\nDisplayName=Lumra\nPath=" + lumra + "\n[1]\nDisplayName=ALL\n";

  EXPECT_EQ(Run(profile, true, table).code, kEndNotFound);
  fs::create_directories(lumra);
  // Found through the table: the run goes on without a version check and copies the numbered
  // folder (an archive with a product part would fail on the empty install folder).
  EXPECT_EQ(Run(profile, true, table).code, 0);
  EXPECT_EQ(ReadFile(m_temp / "lumra/f.txt"), "f");
  EXPECT_TRUE(fs::exists(m_temp / "root/var/lib/Quenbrook/Templates/Roster.ini"));
}

TEST_F(PatchRun, QuestionMarkUsesTheChosenFolder) {
  std::string chosen = (m_temp / "chosen").string();
  WriteFile(m_temp / "chosen/ZEL.exe", "old");
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new");
  m_view.chosen = chosen;
  EXPECT_EQ(Run("[Info]\nPath=?\nFileName=ZEL.exe\nIsCheckVer=0\nZipName=AP12\n", false).code, 0);
  EXPECT_EQ(ReadFile(m_temp / "chosen/ZEL.exe"), "new");
}

TEST_F(PatchRun, WorkFolderIsPrivate) {
  Install();
  fs::create_directories(m_temp / "payload/AP12");
  fs::path work = m_temp / "root/var/lib/Quenbrook/Templates";
  fs::create_directories(work);
  ::chmod(work.c_str(), 0777);
  ASSERT_EQ(Run(Profile()).code, 0);
  struct stat st{};
  ::stat(work.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::remove_all(work);
  fs::create_directory_symlink(m_temp / "elsewhere", work);
  fs::create_directories(m_temp / "elsewhere");
  EXPECT_EQ(Run(Profile()).code, kEndCopyFailed);
  EXPECT_TRUE(fs::is_empty(m_temp / "elsewhere"));
}

}  // namespace
