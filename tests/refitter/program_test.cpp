// The real programs: refitter-pack builds a container from the command line, and the
// container runs silently against an installation made here.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "platform/file_version.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/resources.h"
#include "tests/refitter/test_support.h"

namespace {

using namespace refittest;

std::string Random(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class Program : public ::testing::Test {
 protected:
  // Runs a shell line with QB_ROOT set for it alone; its standard error goes to trace.txt.
  int Shell(const std::string& line) {
    return platform::RunProgram({"/bin/sh", "-c",
                                 "QB_ROOT=" + Quoted(m_temp / "root") + " " + line + " 2>" + Quoted(m_temp / "trace.txt")});
  }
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
  ASSERT_EQ(::chmod((install / "ZELBridge.exe").c_str(), 0555), 0);
  WriteFile(install / "untouched.dat", "kept");
  WriteFile(m_temp / "root/etc/quenbrook/registry/HKLM64.reg",
            RegFile({{"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ZEL.exe", "Path",
                      "C:\\Program Files\\Quenbrook\\ZEL\\ZEL.exe"}}));
  // The registry names the folder as Windows would; it lies under the test's root.
  fs::create_directories(m_temp / "root/Program Files/Quenbrook");
  fs::rename(install, m_temp / "root/Program Files/Quenbrook/ZEL");
  const fs::path installed = m_temp / "root/Program Files/Quenbrook/ZEL";

  const std::map<std::string, std::string> payload = {
      {"ZEL.exe", Random(3000000, 1)},
      {"ZELBridge.exe", Random(1500000, 2)},
      {"ZELBridge.xml", "<?xml version=\"1.0\"?><Languages/>"},
      {"ZELVersion.ini", "[Version]\nZEL=18.4.2\n"},
      {"ZELBridgeVersion.ini", "[Version]\nBridge=1.0.0.1\n"},
  };
  for (const auto& [name, bytes] : payload) WriteFile(m_temp / "payload/AP12/QB-Folder" / name, bytes);
  WriteFile(m_temp / "profile.ini",
            "[Info]\nCaption=Zonal Event Link 18.4 patch\n"
            "Path=SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ZEL.exe\n"
            "RegKey=Path\nIsReg=1\nFileName=ZEL.exe\nZipName=AP12\nIsCheckVer=0\nCheckVersion=18.4\n"
            "IniIniPath0=C:\\Program Files\\Quenbrook\\ZEL\\ZELSvr.ini\nIniSection0=General\n"
            "IniKeyName0=BridgeVersion\nIniValues0=1.0.0.1\n");

  ASSERT_EQ(Pack(m_temp / "profile.ini", m_temp / "payload", m_temp / "patches/AP12-patch.exe"), 0)
      << ReadFile(m_temp / "trace.txt");
  ASSERT_EQ(Shell(Quoted(m_temp / "patches/AP12-patch.exe") + " /s"), 0);

  const fs::path log = m_temp / "patches/AP12-patch.log";
  EXPECT_EQ(platform::GetPrivateProfileString("Log", "ErrorWord", "", log), "Updated successfully.");
  EXPECT_EQ(platform::GetPrivateProfileString("Log", "ErrorCode", "", log), "0");
  for (const auto& [name, bytes] : payload) EXPECT_TRUE(ReadFile(installed / name) == bytes) << name;
  struct stat st{};
  ASSERT_EQ(::stat((installed / "ZELBridge.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0555u);
  EXPECT_EQ(ReadFile(installed / "untouched.dat"), "kept");
  EXPECT_EQ(platform::GetPrivateProfileString("General", "BridgeVersion", "", installed / "ZELSvr.ini"), "1.0.0.1");
  const fs::path work = m_temp / "root/var/lib/Quenbrook/Templates";
  EXPECT_FALSE(fs::exists(work / "AP12.zip"));
  EXPECT_FALSE(fs::exists(work / "AP12"));
  EXPECT_FALSE(fs::exists(work / "info.ini"));

  std::string trace = ReadFile(m_temp / "trace.txt");
  EXPECT_NE(trace.find("Refit : InstallPath = " + installed.string() + "\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Refit : ExportDataToExe 2, dwRtn = 0\n"), std::string::npos);
}

TEST_F(Program, FailureEndsInTheResultLogAndTheContainerCarriesItsSections) {
  WriteFile(m_temp / "profile.ini", "[Info]\nPath=/nowhere/at/all\nFileName=ZEL.exe\nZipName=AP12\n");
  WriteFile(m_temp / "roster.ini", "[0]\nDisplayName=ALL\n");
  MakeZip(m_temp / "payload.zip", {{"AP12/QB-Folder/x.txt", "x"}});
  ASSERT_EQ(Shell(Quoted(PackProgram()) + " --program " + Quoted(RefitterProgram()) + " --profile " +
                  Quoted(m_temp / "profile.ini") + " --products " + Quoted(m_temp / "roster.ini") +
                  " --payload " + Quoted(m_temp / "payload.zip") + " --version 18.4.0.7 -o " +
                  Quoted(m_temp / "patch.bin")),
            0);

  // Sections replaced, the payload appended as given, then the offset.
  const fs::path patch = m_temp / "patch.bin";
  auto profile = platform::LoadResource(patch, "INI", 129);
  ASSERT_TRUE(profile);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(profile->data()), profile->size()), ReadFile(m_temp / "profile.ini"));
  auto table = platform::LoadResource(patch, "INI", 134);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), ReadFile(m_temp / "roster.ini").size());
  EXPECT_EQ(platform::FileVersionText(patch), "18.4.0.7");
  std::string container = ReadFile(patch);
  std::string zip = ReadFile(m_temp / "payload.zip");
  const std::size_t offset = container.size() - 16 - zip.size();
  char trailer[17];
  std::snprintf(trailer, sizeof(trailer), "%015zu", offset);
  EXPECT_EQ(container.substr(container.size() - 16), std::string(trailer, 16));
  EXPECT_TRUE(container.substr(offset, zip.size()) == zip);

  ASSERT_EQ(Shell(Quoted(patch) + " /s"), 0);
  EXPECT_EQ(platform::GetPrivateProfileString("Log", "ErrorWord", "", m_temp / "patch.log"), "Cann't find the software!");
  EXPECT_EQ(platform::GetPrivateProfileString("Log", "ErrorCode", "", m_temp / "patch.log"), "3");
}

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

TEST_F(Program, PackRefusesBadInput) {
  WriteFile(m_temp / "profile.ini", "[Info]\n");
  EXPECT_NE(Pack(m_temp / "missing.ini", m_temp.Path(), m_temp / "out.exe"), 0);
  EXPECT_NE(Pack(m_temp / "profile.ini", m_temp / "missing", m_temp / "out.exe"), 0);
  EXPECT_NE(Shell(Quoted(PackProgram()) + " --program"), 0);
  EXPECT_FALSE(fs::exists(m_temp / "out.exe"));
}

}  // namespace
