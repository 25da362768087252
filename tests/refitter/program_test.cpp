// The real programs: refitter-pack builds a container from the command line, and the
// container runs silently against an installation made here.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>

#include "platform/file_version.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/resources.h"
#include "tests/refitter/test_support.h"
#include "tests/support/program_process.h"

namespace {

using namespace refittest;

// The bytes depend only on the size and the seed, because mt19937 yields the same sequence
// everywhere. A test can therefore be repeated, and two files of different seeds differ.
std::string Random(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Single quotes keep spaces and dollar signs in a path from the shell. The path itself must hold
// no single quote, as that would end the quoting early.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Each test gets its own m_temp, which holds the fake root, the inputs, the patches and the
// captured output. A test runs the real programs through Shell or Pack, then reads their output
// with Out and Err and looks at the files they left.
class Program : public ::testing::Test {
 protected:
  // Runs a shell line with QB_ROOT set and no display; its standard output goes to out.txt, its
  // standard error to trace.txt.
  int Shell(const std::string& line) {
    // The redirections follow the line, so in a list such as "trap ...; ulimit ...; exec patch"
    // they catch only the last command. The line may begin with an assignment such as "DISPLAY=:77
    // ", which overrides the exported empty value for that command. Both files are truncated by
    // every call, so Out and Err speak of the latest run alone.
    return platform::RunProgram({"/bin/sh", "-c",
                                 "export QB_ROOT=" + Quoted(m_temp / "root") +
                                     " DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=; " + line + " >" +
                                     Quoted(m_temp / "out.txt") + " 2>" + Quoted(m_temp / "trace.txt")});
  }
  std::string Out() { return ReadFile(m_temp / "out.txt"); }
  std::string Err() { return ReadFile(m_temp / "trace.txt"); }
  // Returns the builder's exit status. Like every call of Shell it replaces out.txt and trace.txt,
  // so a failed build has to be read from Err before the next run.
  int Pack(const fs::path& profile, const fs::path& payload, const fs::path& output) {
    return Shell(Quoted(PackProgram()) + " --program " + Quoted(RefitterProgram()) + " --profile " + Quoted(profile) +
                 " --payload " + Quoted(payload) + " -o " + Quoted(output));
  }

  TempFolder m_temp;
};

TEST_F(Program, ShippedKindOfPatchUpdatesAnInstallationSilently) {
  const fs::path install = m_temp / "Program Files/Quenbrook/ZEL";
  WriteFile(install / "ZEL.exe", "old station program");
  WriteFile(install / "ZELBridge.exe", "old bridge");
  // Read-only and executable on purpose: the patch must replace this file although its mode
  // forbids writing, and must give the new file the same mode, 0555.
  ASSERT_EQ(::chmod((install / "ZELBridge.exe").c_str(), 0555), 0);
  WriteFile(install / "untouched.dat", "kept");
  // The installation is found through this value: it names the program file, and the folder
  // holding that file is the one to be patched.
  WriteFile(m_temp / "root/etc/quenbrook/registry/HKLM64.reg",
            RegFile({{"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ZEL.exe", "Path",
                      "C:\\Program Files\\Quenbrook\\ZEL\\ZEL.exe"}}));
  // The registry names the folder as Windows would; it lies under the test's root.
  fs::create_directories(m_temp / "root/Program Files/Quenbrook");
  // A rename needs the parent folder to exist already, hence the call before it. It moves the
  // files with their modes, so the bridge is still 0555 in its new place.
  fs::rename(install, m_temp / "root/Program Files/Quenbrook/ZEL");
  const fs::path installed = m_temp / "root/Program Files/Quenbrook/ZEL";

  // Two large files of random bytes, which hardly compress, and three short texts. Only ZEL.exe
  // and ZELBridge.exe exist in the installation beforehand; the others must be created.
  const std::map<std::string, std::string> payload = {
      {"ZEL.exe", Random(3000000, 1)},
      {"ZELBridge.exe", Random(1500000, 2)},
      {"ZELBridge.xml", "<?xml version=\"1.0\"?><Languages/>"},
      {"ZELVersion.ini", "[Version]\nZEL=18.4.2\n"},
      {"ZELBridgeVersion.ini", "[Version]\nBridge=1.0.0.1\n"},
  };
  // The folder AP12 has to match ZipName in the profile. What lies below QB-Folder lands directly
  // in the installation folder, so AP12/QB-Folder/ZEL.exe becomes ZEL.exe there.
  for (const auto& [name, bytes] : payload) WriteFile(m_temp / "payload/AP12/QB-Folder" / name, bytes);
  // With IsReg=1, Path is a registry key and RegKey the value to read from it. IsCheckVer=0 turns
  // the version check off, which matters here because the installed ZEL.exe is plain text and
  // carries no version. The INI file named by IniIniPath0 does not exist yet, so the patch has to
  // create it under the root.
  WriteFile(m_temp / "profile.ini",
            "[Info]\nCaption=Zonal Event Link 18.4 patch\n"
            "Path=SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ZEL.exe\n"
            "RegKey=Path\nIsReg=1\nFileName=ZEL.exe\nZipName=AP12\nIsCheckVer=0\nCheckVersion=18.4\n"
            "IniIniPath0=C:\\Program Files\\Quenbrook\\ZEL\\ZELSvr.ini\nIniSection0=General\n"
            "IniKeyName0=BridgeVersion\nIniValues0=1.0.0.1\n");

  // The folder "patches" does not exist before this call; the builder makes it.
  ASSERT_EQ(Pack(m_temp / "profile.ini", m_temp / "payload", m_temp / "patches/AP12-patch.exe"), 0)
      << ReadFile(m_temp / "trace.txt");
  ASSERT_EQ(Shell(Quoted(m_temp / "patches/AP12-patch.exe") + " /s"), 0);

  // The result log lies beside the container and takes its name with the extension replaced:
  // AP12-patch.exe gives AP12-patch.log.
  const fs::path log = m_temp / "patches/AP12-patch.log";
  EXPECT_EQ(platform::GetPrivateProfileString("Log", "ErrorWord", "", log), "Updated successfully.");
  EXPECT_EQ(platform::GetPrivateProfileString("Log", "ErrorCode", "", log), "0");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files on a mismatch, megabytes
  // of random bytes. The name is enough to tell which file is wrong.
  for (const auto& [name, bytes] : payload) EXPECT_TRUE(ReadFile(installed / name) == bytes) << name;
  struct stat st{};
  ASSERT_EQ(::stat((installed / "ZELBridge.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  EXPECT_EQ(ReadFile(installed / "untouched.dat"), "kept");
  EXPECT_EQ(platform::GetPrivateProfileString("General", "BridgeVersion", "", installed / "ZELSvr.ini"), "1.0.0.1");
  const fs::path work = m_temp / "root/var/lib/Quenbrook/Templates";
  // The archive, its unpacked folder and the extracted profile must all be gone from the work
  // folder after a successful run.
  EXPECT_FALSE(fs::exists(work / "AP12.zip"));
  EXPECT_FALSE(fs::exists(work / "AP12"));
  EXPECT_FALSE(fs::exists(work / "info.ini"));

  // This is the trace of the silent run, not of the build, since the later call of Shell overwrote
  // the file.
  std::string trace = ReadFile(m_temp / "trace.txt");
  // Shows the path mapping: the registry's C:\Program Files\Quenbrook\ZEL\ZEL.exe has become the
  // folder root/Program Files/Quenbrook/ZEL, without the drive and the file name.
  EXPECT_NE(trace.find("Refit : InstallPath = " + installed.string() + "\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Refit : ExportDataToExe 2, dwRtn = 0\n"), std::string::npos);
}

TEST_F(Program, FailureEndsInTheResultLogAndTheExitStatusAndTheContainerCarriesItsSections) {
  // Without IsReg the Path is a plain folder. This one does not exist, so the run at the end of
  // the test must stop with code 3.
  WriteFile(m_temp / "profile.ini", "[Info]\nPath=/nowhere/at/all\nFileName=ZEL.exe\nZipName=AP12\nIsCheckVer=0\n");
  WriteFile(m_temp / "roster.ini", "[0]\nDisplayName=ALL\n");
  // The payload is given as a finished ZIP file here, not as a folder, so that its bytes can be
  // looked for unchanged in the container.
  MakeZip(m_temp / "payload.zip", {{"AP12/QB-Folder/x.txt", "x"}});
  ASSERT_EQ(Shell(Quoted(PackProgram()) + " --program " + Quoted(RefitterProgram()) + " --profile " +
                  Quoted(m_temp / "profile.ini") + " --products " + Quoted(m_temp / "roster.ini") +
                  " --payload " + Quoted(m_temp / "payload.zip") + " --patch-version 18.4.0.7 -o " +
                  Quoted(m_temp / "patch.bin")),
            0);

  // Sections replaced, the payload appended as given, then the offset.
  const fs::path patch = m_temp / "patch.bin";
  // Resource 129 holds the profile and 134 the product table given with --products. Both must come
  // back from the packed file as the test's own texts, not as the samples built into the program.
  auto profile = platform::LoadResource(patch, "INI", 129);
  ASSERT_TRUE(profile);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(profile->data()), profile->size()), ReadFile(m_temp / "profile.ini"));
  auto table = platform::LoadResource(patch, "INI", 134);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), ReadFile(m_temp / "roster.ini").size());
  EXPECT_EQ(platform::FileVersionText(patch), "18.4.0.7");
  std::string container = ReadFile(patch);
  std::string zip = ReadFile(m_temp / "payload.zip");
  // The container is the program, then the ZIP file, then a 16-byte trailer. Taking the last two
  // away from the total size leaves the position where the ZIP file starts.
  const std::size_t offset = container.size() - 16 - zip.size();
  char trailer[17];
  // The offset is written as 15 digits padded with zeros, and snprintf adds the terminating NUL as
  // the sixteenth byte. An offset of 1234567 gives "000000001234567" and a NUL. The comparison
  // takes 16 characters, so the NUL is checked as part of the trailer.
  std::snprintf(trailer, sizeof(trailer), "%015zu", offset);
  EXPECT_EQ(container.substr(container.size() - 16), std::string(trailer, 16));
  EXPECT_TRUE(container.substr(offset, zip.size()) == zip);

  // The exit status and ErrorCode in the log must carry the same number, so a caller may rely on
  // either.
  ASSERT_EQ(Shell(Quoted(patch) + " /s"), 3);
  EXPECT_EQ(platform::GetPrivateProfileString("Log", "ErrorWord", "", m_temp / "patch.log"), "Cann't find the software!");
  EXPECT_EQ(platform::GetPrivateProfileString("Log", "ErrorCode", "", m_temp / "patch.log"), "3");
}

// Looks at the program as built, before any packing: it has a sample profile and product table of
// its own, and an id that is not there, 130, loads as nothing. A file without version information,
// such as the builder, yields an empty text.
TEST_F(Program, BuiltProgramCarriesTheSampleResourcesAndItsVersion) {
  auto profile = platform::LoadResource(RefitterProgram(), "INI", 129);
  ASSERT_TRUE(profile);
  std::string text(reinterpret_cast<const char*>(profile->data()), profile->size());
  EXPECT_NE(text.find("ZipName=AP12"), std::string::npos);
  EXPECT_TRUE(platform::LoadResource(RefitterProgram(), "INI", 134));
  EXPECT_FALSE(platform::LoadResource(RefitterProgram(), "INI", 130));
  EXPECT_EQ(platform::FileVersionText(RefitterProgram()), "1.0.0.1");
  EXPECT_EQ(platform::FileVersionText(PackProgram()), "");
}

TEST_F(Program, OptionsPrintAndTouchNothing) {
  // An empty out or err checks nothing, because find on an empty string succeeds at position 0.
  // The exit status is compared in every case.
  struct Case {
    std::string args;
    int status;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
  } cases[] = {
      {"--help", 0, "usage: refitter [/s]", ""},
      {"-h", 0, "  7  the patch is damaged; nothing was installed\n", ""},
      {"/s --help", 0, "usage: refitter [/s]", ""},
      {"--version", 0, "refitter 1.0.0.1\npatch: Zonal Event Link 18.4", ""},
      {"--silent", 2, "", "refitter: unknown option '--silent'\nusage: refitter [/s]"},
      {"/s -q", 2, "", "unknown option '-q'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shell(Quoted(RefitterProgram()) + " " + c.args), c.status) << c.args;
    EXPECT_NE(Out().find(c.out), std::string::npos) << c.args << ": " << Out();
    EXPECT_NE(Err().find(c.err), std::string::npos) << c.args << ": " << Err();
    // The test never makes this folder itself, so its presence would show that the program had
    // begun to work on an installation.
    EXPECT_FALSE(fs::exists(m_temp / "root")) << c.args;  // no work folder, no product touched
    EXPECT_FALSE(fs::exists(RefitterProgram().parent_path() / "refi.log")) << c.args;
  }
}

// A patch whose pre-copy command waits for the test, so that a second run meets it at work.
TEST_F(Program, ASecondRunIsRefusedWhileTheFirstWorks) {
  const fs::path install = m_temp / "install";
  WriteFile(install / "ZEL.exe", "old");
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new");
  // The FIFO is the brake: a reader that opens it blocks until a writer comes, which keeps the
  // first patch inside its command for as long as the test needs.
  ASSERT_EQ(::mkfifo((m_temp / "go").c_str(), 0600), 0);
  // The command first creates "started" to tell the test that it is running, then waits for one
  // line from the FIFO. The timeout of 60 seconds ends the wait if the test fails before it
  // writes.
  WriteFile(m_temp / "profile.ini",
            "[Info]\nPath=" + install.string() + "\nFileName=ZEL.exe\nZipName=AP12\nIsCheckVer=0\n"
            "CmdOrder0=0\nCmdText0=touch " + Quoted(m_temp / "started") + " && timeout 60 head -n1 " +
            Quoted(m_temp / "go") + " >/dev/null\n");
  ASSERT_EQ(Pack(m_temp / "profile.ini", m_temp / "payload", m_temp / "patch.exe"), 0) << Err();
  // A log of an earlier success. Were it left in place, a reader could take it for the outcome of
  // the run now at work.
  WriteFile(m_temp / "patch.log", "[Log]\nErrorWord=Updated successfully.\nErrorCode=0\n");

  // Started in the background, unlike Shell, which returns only when the program has ended. It
  // gets the same QB_ROOT, so both runs meet at the same lock.
  testsupport::ProgramProcess first(m_temp / "patch.exe", {"/s"}, {{"QB_ROOT", (m_temp / "root").string()}},
                                    m_temp / "first.txt");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(m_temp / "started"); }, std::chrono::seconds(30)))
      << ReadFile(m_temp / "first.txt");
  EXPECT_FALSE(fs::exists(m_temp / "patch.log"));  // the first run removed the earlier log

  // Status 8 stands for a refused run. It reports on standard error only and must write no log,
  // since patch.log belongs to the run that is still working.
  EXPECT_EQ(Shell(Quoted(m_temp / "patch.exe") + " /s"), 8);
  EXPECT_NE(Err().find("patch.exe: Another patch is running (" + (m_temp / "root/var/lib/Quenbrook/Templates").string() +
                       "/Refitter.lock is locked); nothing was changed."),
            std::string::npos)
      << Err();
  EXPECT_FALSE(fs::exists(m_temp / "patch.log"));
  // The first one's: its new file staged beside the target, its journal.
  EXPECT_EQ(ReadFile(install / ".ZEL.exe.refitter-new"), "new");
  EXPECT_TRUE(fs::exists(m_temp / "root/var/lib/Quenbrook/Templates/Refitter.journal"));

  int go = -1;
  // Opening a FIFO for writing with O_NONBLOCK fails while nobody has it open for reading.
  // "started" appears just before head opens the FIFO, so the first attempts may fail and are
  // repeated.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return (go = ::open((m_temp / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
      std::chrono::seconds(30)));
  ASSERT_EQ(::write(go, "go\n", 3), 3);
  ::close(go);
  EXPECT_EQ(first.WaitExit(std::chrono::seconds(60)), 0) << ReadFile(m_temp / "first.txt");
  EXPECT_EQ(ReadFile(install / "ZEL.exe"), "new");
  EXPECT_EQ(platform::GetPrivateProfileString("Log", "ErrorCode", "", m_temp / "patch.log"), "0");
}

TEST_F(Program, WithoutADisplayAnInteractiveRunRunsSilently) {
  // The folder does not exist, so each run ends quickly with status 3. That is enough to show that
  // it went the silent way and wrote its log.
  WriteFile(m_temp / "profile.ini", "[Info]\nPath=/nowhere\nFileName=ZEL.exe\nZipName=AP12\nIsCheckVer=0\n");
  fs::create_directories(m_temp / "payload/AP12");
  ASSERT_EQ(Pack(m_temp / "profile.ini", m_temp / "payload", m_temp / "patch.exe"), 0) << Err();
  // The environment is put in front of the command and overrides the empty values set by Shell. In
  // the first case nothing is added, which shows that an empty DISPLAY counts as not set. The
  // second case needs a machine without a display :77.
  struct Case {
    std::string environment;
    std::string reason;
  } cases[] = {
      {"", "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"DISPLAY=:77 ", "the display :77 cannot be reached"},
      {"QT_QPA_PLATFORM=offscreen ", "QT_QPA_PLATFORM=offscreen shows no window"},
  };
  for (const Case& c : cases) {
    // Removed in every round, so that the log read below can only come from this run and not from
    // the case before.
    fs::remove(m_temp / "patch.log");
    EXPECT_EQ(Shell(c.environment + Quoted(m_temp / "patch.exe")), 3) << c.environment << Err();
    EXPECT_NE(Err().find("patch.exe: " + c.reason + ": no window is shown; the patch runs as with /s and its outcome goes to " +
                         (m_temp / "patch.log").string()),
              std::string::npos)
        << Err();
    EXPECT_EQ(platform::GetPrivateProfileString("Log", "ErrorCode", "", m_temp / "patch.log"), "3") << c.environment;
  }
}

// Root meets a file size limit as well: the payload cannot be unpacked, and the run says which
// file and why, before the installation is touched.
TEST_F(Program, AFileTooLargeForTheSystemIsNamedAndNothingIsInstalled) {
  const fs::path install = m_temp / "install";
  WriteFile(install / "ZEL.exe", "old");
  // One MiB, well above the file size limit set below for the run.
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", std::string(1 << 20, 'z'));
  WriteFile(m_temp / "profile.ini",
            "[Info]\nPath=" + install.string() + "\nFileName=ZEL.exe\nZipName=AP12\nIsCheckVer=0\n");
  ASSERT_EQ(Pack(m_temp / "profile.ini", m_temp / "payload", m_temp / "patch.exe"), 0) << Err();
  // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of killing the
  // process, and an ignored signal stays ignored across exec. The limit counts 512-byte blocks in
  // a POSIX shell: 256 of them are 131072 bytes, an eighth of the new file. It is set after
  // packing, so the builder is not affected.
  EXPECT_EQ(Shell("trap '' XFSZ; ulimit -f 256; exec " + Quoted(m_temp / "patch.exe") + " /s"), 6) << Err();
  std::string word = platform::GetPrivateProfileString("Log", "ErrorWord", "", m_temp / "patch.log");
  // Only the end is compared, so the sentence may have other words before it. The path named is
  // that of the target in the installation.
  EXPECT_TRUE(word.ends_with(" Cannot write " + (install / "ZEL.exe").string() + ": File too large.")) << word;
  EXPECT_EQ(ReadFile(install / "ZEL.exe"), "old");
  // Just ZEL.exe may be left: no staged file such as .ZEL.exe.refitter-new stays behind after the
  // failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 1);
}

TEST_F(Program, ExecutableBitsTravelFromThePayloadIntoTheInstallation) {
  const fs::path install = m_temp / "install";
  WriteFile(install / "ZEL.exe", "old");
  WriteFile(m_temp / "payload/AP12/QB-Folder/bin/tool", "#!/bin/sh\n");
  WriteFile(m_temp / "payload/AP12/QB-Folder/data.txt", "data");
  // The number ties the two together: [PosRun0] runs its FilePos from the folder PosRunExe/0. The
  // script leaves a file as proof that it ran.
  WriteFile(m_temp / "payload/AP12/PosRunExe/0/setup.sh", "#!/bin/sh\ntouch " + Quoted(m_temp / "setup ran") + "\n");
  // 0750 differs from the usual 0755, so finding it in the installation shows that the mode was
  // carried over and not merely set to a default.
  ASSERT_EQ(::chmod((m_temp / "payload/AP12/QB-Folder/bin/tool").c_str(), 0750), 0);
  ASSERT_EQ(::chmod((m_temp / "payload/AP12/PosRunExe/0/setup.sh").c_str(), 0755), 0);
  WriteFile(m_temp / "profile.ini", "[Info]\nPath=" + install.string() +
                                        "\nFileName=ZEL.exe\nZipName=AP12\nIsCheckVer=0\n[PosRun0]\nFilePos=setup.sh\n");
  ASSERT_EQ(Pack(m_temp / "profile.ini", m_temp / "payload", m_temp / "patch.exe"), 0) << Err();
  ASSERT_EQ(Shell(Quoted(m_temp / "patch.exe") + " /s"), 0) << Err();
  // Gives 0 when the file cannot be read, so a file that was not installed fails the comparison.
  auto mode = [](const fs::path& file) {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  EXPECT_EQ(mode(install / "bin/tool"), 0750u);
  EXPECT_EQ(mode(install / "data.txt"), 0644u);
  // The extra program ran from the unpacked archive, so it was executable there.
  EXPECT_TRUE(fs::exists(m_temp / "setup ran"));
}

TEST_F(Program, PackChecksTheProfileAndPayloadAndPacksOnlyASoundPatch) {
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new");
  // Written without an executable bit. It is a fault only for a profile with a [PosRun0] section
  // that names it; the plain good profile accepts the same payload.
  WriteFile(m_temp / "payload/AP12/PosRunExe/0/data.txt", "not a program");
  MakeZip(m_temp / "stray.zip", {{"AP12/QB-Folder/a.txt", "a"}, {"readme.txt", "r"}});
  WriteFile(m_temp / "junk.zip", "not a zip at all");
  // CheckVersion may list several versions joined by "or". The cases below are this profile, or
  // one like it with something missing or wrong.
  const std::string good = "[Info]\nPath=/opt/zel\nFileName=ZEL.exe\nZipName=AP12\nIsCheckVer=1\nCheckVersion=18.4 or 16.11\n";
  struct Case {
    std::string profile;
    std::string payload;  // empty: --check without one
    // Texts that must all appear in one run, as the check goes on after the first fault. "V18.4
    // or" with IsCheckVer=yes and no RegKey brings four at once. An empty list means that the
    // check must pass.
    std::vector<std::string> faults;
  } cases[] = {
      {good, "payload", {}},
      {good, "", {}},
      {"Caption=x\n", "", {"no [Info] section"}},
      {"[Info]\nPath=/opt/zel\nFileName=ZEL.exe\nIsCheckVer=0\n", "", {"[Info] ZipName is missing"}},
      {"[Info]\nPath=/opt/zel\nFileName=ZEL.exe\nZipName=AP12/x\nIsCheckVer=0\n", "", {"ZipName \"AP12/x\" is not a folder name"}},
      {"[Info]\nPath=/opt/zel\nFileName=ZEL.exe\nZipName=AP12\n", "", {"CheckVersion is missing"}},
      {"[Info]\nPath=/opt/zel\nFileName=ZEL.exe\nZipName=AP12\nIsCheckVer=yes\nIsReg=1\nCheckVersion=V18.4 or\n", "",
       {"IsCheckVer \"yes\" is not a number", "IsReg is set but RegKey is missing",
        "alternative \"V18.4\" is not a version", "ends in an empty alternative"}},
      {"[Info]\nFileName=ALL\nZipName=AP12\n", "", {}},  // ALL mode needs neither Path nor versions
      {"[Info]\nPath=/opt/zel\nFileName=ZEL.exe\nZipName=AP13\nIsCheckVer=0\n", "payload",
       {"there is no top folder \"AP13\"", "these lie outside it and would never be installed: AP12/"}},
      {good, "stray.zip", {"would never be installed: readme.txt"}},
      {good, "junk.zip", {"junk.zip is neither a folder nor a readable ZIP file"}},
      {good, "missing", {"no such payload"}},
      {good + "[PosRun0]\nFilePos=data.txt\n[PosRun1]\nFilePos=absent.exe\n", "payload",
       {"AP12/PosRunExe/0/data.txt of [PosRun0] is not executable", "runs AP12/PosRunExe/1/absent.exe, which is not in the payload"}},
  };
  for (const Case& c : cases) {
    WriteFile(m_temp / "profile.ini", c.profile);
    std::string payload = c.payload.empty() ? "" : " --payload " + Quoted(m_temp / c.payload);
    int status = Shell(Quoted(PackProgram()) + " --check --profile " + Quoted(m_temp / "profile.ini") + payload);
    // Faults in the input give 1; a wrong command line gives 2, as the test of the command line
    // shows.
    EXPECT_EQ(status, c.faults.empty() ? 0 : 1) << c.profile << Err();
    for (const std::string& fault : c.faults) EXPECT_NE(Err().find(fault), std::string::npos) << fault << "\n" << Err();
    if (c.faults.empty()) {
      EXPECT_NE(Out().find(": no faults"), std::string::npos) << c.profile;
    }
    // Only faulty cases with a payload go on to packing. A sound one would create the folder "out"
    // and spoil the check that it does not exist.
    if (c.payload.empty() || c.faults.empty()) continue;
    // The same faults refuse to pack: nothing is written.
    EXPECT_EQ(Pack(m_temp / "profile.ini", m_temp / c.payload, m_temp / "out/patch.exe"), 1) << c.profile;
    EXPECT_NE(Err().find("nothing was packed"), std::string::npos) << Err();
    EXPECT_FALSE(fs::exists(m_temp / "out")) << c.profile;
  }
}

TEST_F(Program, PackCommandLine) {
  WriteFile(m_temp / "profile.ini", "[Info]\nPath=/opt/zel\nFileName=ZEL.exe\nZipName=AP12\nIsCheckVer=0\n");
  fs::create_directories(m_temp / "payload/AP12");
  const std::string pack = Quoted(PackProgram());
  // A complete and valid set of arguments. The cases add one more to it, so a refusal can only
  // come from the added one.
  const std::string inputs = " --program " + Quoted(RefitterProgram()) + " --profile " + Quoted(m_temp / "profile.ini") +
                             " --payload " + Quoted(m_temp / "payload") + " -o " + Quoted(m_temp / "out.exe");
  // A version has at most four parts, each of which fits in 16 bits: 1.2.3.4.5 has one part too
  // many, and 70000 is above 65535.
  struct Case {
    std::string args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {" --help", 0, "--patch-version X.Y.Z.W", ""},
      {" --version", 0, "refitter-pack ", ""},
      {inputs + " --version 1.2", 0, "refitter-pack ", ""},  // prints and packs nothing
      {inputs + " --patch-version 1.2.x", 2, "", "--patch-version '1.2.x' is not a version"},
      {inputs + " --patch-version 1.2.3.4.5", 2, "", "is not a version"},
      {inputs + " --patch-version 70000", 2, "", "is not a version"},
      {inputs + " --fast", 2, "", "unknown argument '--fast'"},
      {" --program", 2, "", "--program needs a value"},
      {" --profile " + Quoted(m_temp / "profile.ini") + " --payload x -o y", 2, "", "--program is missing"},
      {" --check --profile " + Quoted(m_temp / "profile.ini") + " -o y", 2, "", "--check takes only --profile and --payload"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shell(pack + c.args), c.status) << c.args;
    EXPECT_NE(Out().find(c.out), std::string::npos) << c.args << ": " << Out();
    EXPECT_NE(Err().find(c.err), std::string::npos) << c.args << ": " << Err();
    EXPECT_FALSE(fs::exists(m_temp / "out.exe")) << c.args;
  }
  // Comes after the loop, which requires that out.exe does not exist. It also proves that the
  // shared arguments are good and that the cases failed for their own reasons.
  ASSERT_EQ(Shell(pack + inputs + " --patch-version 18.4.0.7"), 0) << Err();
  EXPECT_EQ(platform::FileVersionText(m_temp / "out.exe"), "18.4.0.7");
}

// The builder's temporary files go on every path: an abandoned workspace of a killed build is
// removed by the next build, and a build stopped by a signal removes its own.
TEST_F(Program, PackLeavesNoTemporaryFiles) {
  WriteFile(m_temp / "profile.ini", "[Info]\nPath=/opt/zel\nFileName=ZEL.exe\nZipName=AP12\nIsCheckVer=0\n");
  WriteFile(m_temp / "payload/AP12/QB-Folder/ZEL.exe", "new");
  // Has the name and content of a workspace beside the output file, with a lock file that no
  // process holds.
  WriteFile(m_temp / "out/.patch.exe.pack-dead00/container", "left by a killed build");
  WriteFile(m_temp / "out/.patch.exe.pack-dead00/lock", "");
  // The order of a directory listing is not specified, so the names are compared only where a
  // single entry is expected; with two, the count is used.
  auto entries = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(m_temp / "out")) names.push_back(e.path().filename().string());
    return names;
  };
  ASSERT_EQ(Pack(m_temp / "profile.ini", m_temp / "payload", m_temp / "out/patch.exe"), 0) << Err();
  EXPECT_EQ(entries(), std::vector<std::string>{"patch.exe"});

  // An objcopy that waits for the test holds the build inside its workspace.
  ASSERT_EQ(::mkfifo((m_temp / "go").c_str(), 0600), 0);
  // Stands in for the real objcopy and stops the build in the middle: it reports through "started"
  // and then waits at the FIFO, for 60 seconds at most.
  WriteFile(m_temp / "bin/objcopy", "#!/bin/sh\ntouch " + Quoted(m_temp / "started") + "\ntimeout 60 head -n1 " +
                                        Quoted(m_temp / "go") + " >/dev/null\n");
  ASSERT_EQ(::chmod((m_temp / "bin/objcopy").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  // The folder of the fake comes first in PATH, so it is found before the real tool. The rest of
  // PATH stays, as the script itself needs touch, timeout and head.
  testsupport::ProgramProcess build(PackProgram(),
                                    {"--program", RefitterProgram().string(), "--profile", (m_temp / "profile.ini").string(),
                                     "--payload", (m_temp / "payload").string(), "-o", (m_temp / "out/next.exe").string()},
                                    {{"PATH", (m_temp / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}},
                                    m_temp / "build.txt");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(m_temp / "started"); }, std::chrono::seconds(30)))
      << ReadFile(m_temp / "build.txt");
  EXPECT_EQ(entries().size(), 2u);  // patch.exe and the workspace
  build.Signal(SIGTERM);
  // 128 plus the signal number, 15 for SIGTERM, makes 143, the shell's convention for a program
  // ended by a signal.
  EXPECT_EQ(build.WaitExit(std::chrono::seconds(30)), 128 + SIGTERM);
  // The workspace is gone and next.exe was never put in place, while the finished patch.exe of the
  // earlier build is untouched.
  EXPECT_EQ(entries(), std::vector<std::string>{"patch.exe"});
  // O_NONBLOCK makes this return at once with an error if the fake has already ended; a blocking
  // open would then wait for a reader that never comes.
  int go = ::open((m_temp / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets the fake objcopy end
  if (go >= 0) {
    EXPECT_EQ(::write(go, "go\n", 3), 3);
    ::close(go);
  }
}

}  // namespace
