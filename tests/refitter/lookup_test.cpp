// Finding the install folder: registry views, the Stowage Hall registration, INI files and the
// product table.

#include <gtest/gtest.h>

#include "refitter/patch_profile.h"
#include "refitter/patch_view.h"
#include "refitter/target_lookup.h"
#include "tests/refitter/test_support.h"

namespace {

using namespace refittest;
using namespace refitter;

// The key shared by the registry tests; they vary the view that holds it and the text of its Path
// value.
constexpr const char* kAppPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ZEL.exe";

// Gives each test an empty temporary folder that serves as the file system root, so a Windows path
// such as C:\etc\quenbrook\QBSetup.ini resolves to etc/quenbrook/QBSetup.ini inside it.
class Lookup : public ::testing::Test {
 protected:
  Lookup() : m_root(m_temp.Path()) {}
  void Registry64(const std::vector<RegValue>& values) {
    WriteFile(m_temp / "etc/quenbrook/registry/HKLM64.reg", RegFile(values));
  }
  void Registry32(const std::vector<RegValue>& values) {
    WriteFile(m_temp / "etc/quenbrook/registry/HKLM32.reg", RegFile(values));
  }
  std::string Folder(std::string_view name) {
    std::filesystem::create_directories(m_temp / name);
    return (m_temp / name).string();
  }

  // Declared before m_root because the constructor passes its path on; members are destroyed in
  // reverse, so the root override ends before the folder goes.
  TempFolder m_temp;
  ScopedRoot m_root;
};

TEST_F(Lookup, RegistryReadsThe64BitViewFirstThenThe32BitView) {
  EXPECT_EQ(ReadRegistryPath(kAppPaths, "Path"), "");  // no registry files at all
  // With the key in the 32-bit view alone, that view answers, and the trailing backslash of the
  // value is cut.
  Registry32({{kAppPaths, "Path", "C:\\Program Files (x86)\\ZEL\\"}});
  EXPECT_EQ(ReadRegistryPath(kAppPaths, "Path"), "C:\\Program Files (x86)\\ZEL");
  Registry64({{kAppPaths, "Path", "C:\\Program Files\\ZEL"}, {"SOFTWARE\\Other", "x", "y"}});
  EXPECT_EQ(ReadRegistryPath(kAppPaths, "Path"), "C:\\Program Files\\ZEL");
  // The key opens in the 64-bit view, so a value missing there is not looked for in the other.
  EXPECT_EQ(ReadRegistryPath(kAppPaths, "Missing"), "");
  EXPECT_EQ(ReadRegistryPath("SOFTWARE\\Nowhere", "Path"), "");
}

TEST_F(Lookup, EachRuleOfTheProfile) {
  std::string product = Folder("Program Files/Quenbrook/ZEL");
  Registry64({{kAppPaths, "Path", "C:\\Program Files\\Quenbrook\\ZEL\\ZEL.exe"}});
  WriteFile(m_temp / "etc/quenbrook/QBSetup.ini", "[Lumra]\nInstallDir=C:\\Program Files\\Quenbrook\\ZEL\\\n");
  // AppName and KeyName say where to look in the other INI file: here the InstallDir key of its
  // [Lumra] section.
  ProfileText profile("[Info]\nAppName=Lumra\nKeyName=InstallDir\n");

  EXPECT_EQ(LocateFolder({kAppPaths, "Path", 1, "ZEL.exe", {}, {}}, profile, "Info"), product);
  EXPECT_EQ(LocateFolder({"C:\\etc\\quenbrook\\QBSetup.ini", "NONE", 0, "ZEL.exe", {}, {}}, profile, "Info"), product);
  EXPECT_EQ(LocateFolder({"C:\\Program Files\\Quenbrook\\ZEL\\ZEL.exe", "NONE", 0, "ZEL.exe", {}, {}}, profile, "Info"),
            product);
  // A path that starts with a slash is not moved under the root, and the folder need not exist:
  // the test creates no /opt/zel.
  EXPECT_EQ(LocateFolder({"/opt/zel/", "NONE", 0, "ZEL.exe", {}, {}}, profile, "Info"), "/opt/zel");
  // Without a folder part nothing remains once the file name is dropped, so the result is empty.
  EXPECT_EQ(LocateFolder({"ZEL.exe", "NONE", 0, "ZEL.exe", {}, {}}, profile, "Info"), "");
  // ".ini" is a case-sensitive test: this is taken as a folder.
  EXPECT_EQ(LocateFolder({"/etc/X.INI", "NONE", 0, "ZEL.exe", {}, {}}, profile, "Info"), "/etc/X.INI");
}

TEST_F(Lookup, StowageHallFromItsRegistrationOrItsFixedFolders) {
  ProfileText none("");
  // The file name QenStowage.exe selects this rule; the path "ignored" plays no part although the
  // registry flag is 1.
  ProductLocation stowage{"ignored", "NONE", 1, "QenStowage.exe", {}, {}};
  EXPECT_EQ(LocateFolder(stowage, none, "Info"), "");

  std::string plain = Folder("opt/Stowage Hall");
  WriteFile(m_temp / "opt/Stowage Hall/QenStowage.exe", "");
  EXPECT_EQ(LocateFolder(stowage, none, "Info"), plain);
  // With both fixed folders present, the (x86) one wins over the plain one found a moment ago.
  std::string x86 = Folder("opt/Stowage Hall (x86)");
  WriteFile(m_temp / "opt/Stowage Hall (x86)/QenStowage.exe", "");
  EXPECT_EQ(LocateFolder(stowage, none, "Info"), x86);

  const std::string base = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\R:\\";
  // Alpha lacks the program name; of the two keys that have it, the earlier one, Site-Data,
  // supplies the result.
  Registry64({{base + "Alpha", "Path", "unused"},
              {base + "Site-Data\\QenStowage.exe", "Path", "C:\\Stowage\\QenStowage.exe"},
              {base + "Zeta-Data\\QenStowage.exe", "Path", "C:\\Other"}});
  EXPECT_EQ(FindStowagePath(), "C:\\Stowage\\QenStowage.exe");
  // The registration goes before both fixed folders, which still exist, and C:\Stowage is returned
  // although it was never created.
  EXPECT_EQ(LocateFolder(stowage, none, "Info"), m_temp.Path().string() + "/Stowage");
}

// Plays the user: the answer travels back through InstallPath in the [temp] section of the profile
// file, and an empty answer writes nothing, like a closed dialog.
class ChoosingView : public SilentView {
 public:
  explicit ChoosingView(std::string answer) : m_answer(std::move(answer)) {}
  void ChooseInstallFolder(const std::filesystem::path& profileFile) override {
    ++calls;
    if (!m_answer.empty()) WriteFile(profileFile, "[Info]\nPath=?\n[temp]\nInstallPath=" + m_answer + "\n");
  }
  int calls = 0;

 private:
  std::string m_answer;
};

TEST_F(Lookup, QuestionMarkAsksTheUser) {
  std::string chosen = Folder("chosen");
  const std::filesystem::path profileFile = m_temp / "info.ini";
  ProductLocation ask{"?", "NONE", 1, "ZEL.exe", {}, {}};

  ChoosingView answering(chosen + "/ZEL.exe");
  EXPECT_EQ(LocateInstallFolder(ask, ProfileText(""), profileFile, answering), chosen);
  EXPECT_EQ(answering.calls, 1);

  // Without this the first answer would still be in the file when the second view declines to give
  // one.
  std::filesystem::remove(profileFile);
  ChoosingView closing("");
  // A declined choice gives "NONE", not the empty string that LocateFolder returns when it finds
  // nothing.
  EXPECT_EQ(LocateInstallFolder(ask, ProfileText(""), profileFile, closing), "NONE");
}

TEST_F(Lookup, ProductTableListsTheInstalledProducts) {
  std::string zel = Folder("zel");
  std::string lumra = Folder("lumra");
  Registry64({{kAppPaths, "Path", zel}});
  WriteFile(m_temp / "etc/quenbrook/QBSetup.ini", "[Lumra]\nInstallDir=" + lumra + "\n");
  // Section 1 names a folder that does not exist and is skipped. The name ALL in section 3 ends
  // the list, so lumra is not added a second time and section 4 is not reached.
  const std::string table =
      "[0]\nDisplayName=ZEL\nPath=" + std::string(kAppPaths) + "\nIsReg=1\nRegKey=Path\nFileName=ZEL.exe\n"
      "[1]\nDisplayName=Missing\nPath=/nowhere\nFileName=x.exe\n"
      "[2]\nDisplayName=Lumra\nPath=C:\\etc\\quenbrook\\QBSetup.ini\nAppName=Lumra\nKeyName=InstallDir\n"
      "[3]\nDisplayName=ALL\nPath=" + lumra + "\n"
      "[4]\nDisplayName=After the end\nPath=" + zel + "\n";
  std::filesystem::path work = m_temp / "work";
  std::filesystem::create_directories(work);
  EXPECT_EQ(ScanProductTable(work, table), (std::vector<std::string>{zel, lumra}));
  // The scan also leaves the table text, unchanged, as Roster.ini in the work folder.
  EXPECT_EQ(ReadFile(work / "Roster.ini"), table);
  EXPECT_TRUE(ScanProductTable(work, "").empty());
}

}  // namespace
