// The install rules as the packages use them: each component installed (stripped, as the
// packages are) into a temporary root must hold exactly its files, and the service unit and
// the autostart entry must name what the bridge's component installs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/program_process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test builds an InstalledComponent, whose constructor runs cmake's install step into a
// temporary root of its own. The test must look at Error() before anything else, then reads the
// tree through Listing and InTree. Expected values come from ExpectedFiles, or from the unit file
// as ReadKeys parses it, with Value, EnvironmentValue and Words taking single settings apart.
// Paths are kept as the target machine sees them and are mapped below the root only when the disk
// is touched. The links inside the tree hold such paths too, so the tests read them and map the
// result.
const std::string kPrefix = QB_INSTALL_PREFIX;
constexpr char kDataFolder[] = "/var/lib/Quenbrook";
constexpr char kServiceInstallFolder[] = "/var/lib/zelbridge";
constexpr char kServiceLogFolder[] = "/var/log/zelbridge";

// Selects the check made on disk: a program needs at least mode 0755, a file exactly 0644, and a
// link is judged by its target alone.
enum class Kind { kProgram, kFile, kLink };

struct Entry {
  std::string path;  // absolute, as on the target machine
  Kind kind;
  // Compared with the text stored in the link; empty for programs and files, where it is not
  // looked at.
  std::string linkTarget;
};

Entry Program(const std::string& path) { return {path, Kind::kProgram, {}}; }
Entry File(const std::string& path) { return {path, Kind::kFile, {}}; }
Entry Link(const std::string& path, const std::string& target) { return {path, Kind::kLink, target}; }

// The layout the README's Install section documents, relative to the configured prefix.
std::vector<Entry> ExpectedFiles(const std::string& component) {
  const std::string& p = kPrefix;
  if (component == "bridge") {
    // Named once because it is used twice: as an installed file and as the target of the link in
    // the service's install folder.
    const std::string language = p + "/share/zelbridge/ZELBridge.xml";
    return {Program(p + "/bin/zelbridge"),
            File(language),
            File(p + "/share/zelbridge/autostart/zelbridge.desktop"),
            File(p + "/share/icons/hicolor/16x16/apps/zelbridge.png"),
            File(p + "/share/icons/hicolor/32x32/apps/zelbridge.png"),
            File(p + "/share/icons/hicolor/48x48/apps/zelbridge.png"),
            File(p + "/lib/systemd/system/zelbridge.service"),
            File(p + "/share/doc/zelbridge/README.md"),
            Link(std::string(kServiceInstallFolder) + "/ZELBridge.xml", language),
            Link(std::string(kServiceInstallFolder) + "/ErrorLog", kServiceLogFolder)};
  }
  if (component == "refitter") {
    return {Program(p + "/libexec/refitter/refitter"), Program(p + "/bin/refitter-pack"),
            File(p + "/share/doc/refitter/README.md")};
  }
  // Reached for every name but the two above; the parameter list further down passes
  // "station_tools".
  return {Program(p + "/bin/zel-station"),
          Program(p + "/bin/zel-station-ctl"),
          Program(p + "/bin/zel-account"),
          Program(p + "/bin/zel-links"),
          Program(p + "/bin/raysharp-sim"),
          Program(p + "/bin/uniview-sim"),
          File(p + "/share/zel-station-tools/sim_http.py"),
          File(p + "/share/zel-station-tools/sim_truth.py"),
          File(p + "/share/doc/zel-station-tools/README.zel-station.md"),
          File(p + "/share/doc/zel-station-tools/README.raysharp-sim.md"),
          File(p + "/share/doc/zel-station-tools/README.uniview-sim.md")};
}

// One component installed the way the packages are built: stripped, below a DESTDIR.
class InstalledComponent {
 public:
  // Blocks until the install has ended. A constructor cannot use ASSERT, so anything but exit
  // status 0 is kept in m_error together with the install's output, and the test has to assert on
  // Error() itself.
  explicit InstalledComponent(const std::string& component) {
    // DESTDIR is put in front of the absolute install paths: with the prefix /usr, a program lands
    // in root/usr/bin. The log lies beside root and not in it, or Listing would report it as an
    // installed file.
    testsupport::ProgramProcess install(QB_CMAKE_COMMAND,
                                        {"--install", QB_BUILD_DIR, "--strip", "--component", component},
                                        {{"DESTDIR", Root().string()}}, m_temp / "install.log");
    const auto status = install.WaitExit(120s);
    if (status != 0) m_error = "cmake --install failed: " + install.Output();
  }

  const std::string& Error() const { return m_error; }
  fs::path Root() const { return m_temp / "root"; }
  // Where a path of the target machine lies in the temporary root.
  fs::path InTree(const std::string& path) const { return Root() / fs::path(path).relative_path(); }

  // Every file and link below the root, as target-machine paths.
  std::vector<std::string> Listing() const {
    std::vector<std::string> found;
    // An install that wrote nothing leaves no root folder, and the iterator below would throw on
    // it; the empty list then fails the comparison instead.
    if (!fs::exists(Root())) return found;
    for (const auto& entry : fs::recursive_directory_iterator(Root())) {
      // is_directory follows links, so the link test comes first: a link that leads to a folder,
      // such as ErrorLog, still counts as an entry. Real folders are left out, and the comparison
      // covers files and links only.
      if (entry.is_symlink() || !entry.is_directory()) {
        found.push_back("/" + fs::relative(entry.path(), Root()).string());
      }
    }
    // Directory iteration has no fixed order, so both this list and the expected one are sorted
    // before they are compared.
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  testsupport::TempFolder m_temp;
  std::string m_error;
};

// Key=value lines of a unit or desktop file; a key may repeat (Environment=).
std::multimap<std::string, std::string> ReadKeys(const fs::path& file) {
  std::multimap<std::string, std::string> keys;
  std::istringstream lines(testsupport::ReadFile(file));
  for (std::string line; std::getline(lines, line);) {
    // Section headers are skipped like comments, so the keys of all sections end up in one map.
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    // Only the first equals sign splits the line: "Environment=QB_INSTALL_DIR=/x" gives the key
    // "Environment" and the value "QB_INSTALL_DIR=/x", which EnvironmentValue splits again.
    const auto equals = line.find('=');
    if (equals != std::string::npos) keys.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return keys;
}

// Splits at runs of white space, so empty text gives no words. Quotes have no special meaning
// here.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// For keys that occur once: with a repeated key it is not specified which entry find returns. A
// missing key and a key with an empty value both give an empty string.
std::string Value(const std::multimap<std::string, std::string>& keys, const std::string& name) {
  const auto found = keys.find(name);
  return found == keys.end() ? std::string() : found->second;
}

// Goes through the repeated Environment lines in file order, which a multimap keeps for equal
// keys, and returns the first match. The equals sign is part of the comparison, so a longer
// variable name that merely starts with the wanted one does not match.
std::string EnvironmentValue(const std::multimap<std::string, std::string>& keys, const std::string& name) {
  auto [first, last] = keys.equal_range("Environment");
  for (auto it = first; it != last; ++it) {
    if (it->second.starts_with(name + "=")) return it->second.substr(name.size() + 1);
  }
  return {};
}

// The parameter is the component's name, handed both to the install and to ExpectedFiles.
class PackageContents : public ::testing::TestWithParam<std::string> {};

TEST_P(PackageContents, InstallsExactlyItsFilesOfTheRightKind) {
  InstalledComponent installed(GetParam());
  ASSERT_EQ(installed.Error(), "");
  const std::vector<Entry> expected = ExpectedFiles(GetParam());
  std::vector<std::string> expectedPaths;
  for (const Entry& entry : expected) expectedPaths.push_back(entry.path);
  std::sort(expectedPaths.begin(), expectedPaths.end());
  // Whole sorted lists are compared, so a missing path fails as well as an extra one. EXPECT lets
  // the checks of the single entries follow.
  EXPECT_EQ(installed.Listing(), expectedPaths);

  for (const Entry& entry : expected) {
    SCOPED_TRACE(entry.path);
    // InTree drops the leading slash first, because appending an absolute path to the root would
    // replace the root and lead to the machine's own files.
    const fs::path file = installed.InTree(entry.path);
    struct stat st{};
    // lstat looks at the link itself; stat would follow it to a target-machine path that need not
    // exist here.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    switch (entry.kind) {
      case Kind::kProgram:
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Further bits are allowed: 0775 masked with 0755 gives 0755 and passes, while 0644 stays
        // 0644 and fails.
        EXPECT_EQ(st.st_mode & 0755, 0755u);
        break;
      case Kind::kFile:
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // All nine permission bits count here, so 0664 fails as well as 0755.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        break;
      case Kind::kLink:
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(fs::read_symlink(file), entry.linkTarget);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageContents, ::testing::Values("bridge", "refitter", "station_tools"));

TEST(ServiceUnit, RunsTheInstalledBridgeWithItsFoldersWritable) {
  InstalledComponent installed("bridge");
  ASSERT_EQ(installed.Error(), "");
  const auto unit = ReadKeys(installed.InTree(kPrefix + "/lib/systemd/system/zelbridge.service"));

  const auto exec = Words(Value(unit, "ExecStart"));
  // Must stop the test on failure, since both words are used by index below.
  ASSERT_EQ(exec.size(), 2u);
  EXPECT_EQ(exec[0], kPrefix + "/bin/zelbridge");
  EXPECT_EQ(exec[1], "Service");
  EXPECT_EQ(::access(installed.InTree(exec[0]).c_str(), X_OK), 0);

  // The install folder the unit gives the bridge holds the installed language file.
  const std::string installFolder = EnvironmentValue(unit, "QB_INSTALL_DIR");
  EXPECT_EQ(installFolder, kServiceInstallFolder);
  // Reads the link's text instead of following it: the target is an absolute path of the target
  // machine and would lead out of the temporary root. InTree maps it back in for the next check.
  const fs::path language = fs::read_symlink(installed.InTree(installFolder + "/ZELBridge.xml"));
  EXPECT_TRUE(fs::is_regular_file(installed.InTree(language.string())));
  EXPECT_EQ(EnvironmentValue(unit, "QT_QPA_PLATFORM"), "offscreen");

  // Everything the bridge writes lies in a writable path: its data folder, the install folder
  // and, through the install folder's ErrorLog, the log folder.
  const auto writable = Words(Value(unit, "ReadWritePaths"));
  const std::string crashLogs = fs::read_symlink(installed.InTree(installFolder + "/ErrorLog")).string();
  // Folders are compared as whole words, so each must be listed itself; a listed parent folder
  // would not count.
  for (const std::string& folder : {std::string(kDataFolder), installFolder, crashLogs}) {
    EXPECT_NE(std::find(writable.begin(), writable.end(), folder), writable.end()) << folder;
  }
  // With "strict", systemd makes the file system read-only for the service apart from the paths it
  // is told to leave writable, which is why the folders above have to be listed.
  EXPECT_EQ(Value(unit, "ProtectSystem"), "strict");
}

TEST(AutostartEntry, StartsTheBridgeAsTheServiceDoes) {
  InstalledComponent installed("bridge");
  ASSERT_EQ(installed.Error(), "");
  const auto unit = ReadKeys(installed.InTree(kPrefix + "/lib/systemd/system/zelbridge.service"));
  const auto entry = ReadKeys(installed.InTree(kPrefix + "/share/zelbridge/autostart/zelbridge.desktop"));

  const auto exec = Words(Value(entry, "Exec"));
  // Built from the unit's own values, so a change to the unit that the desktop entry does not
  // follow fails here. The entry sets the variable by starting the bridge through env.
  const std::vector<std::string> expected = {"env", "QB_INSTALL_DIR=" + EnvironmentValue(unit, "QB_INSTALL_DIR"),
                                             Words(Value(unit, "ExecStart"))[0], "Service"};
  EXPECT_EQ(exec, expected);
  // Element 2 is the bridge's path, after "env" and the assignment; TryExec has to name the bridge
  // and not env.
  EXPECT_EQ(Value(entry, "TryExec"), expected[2]);
}

// The simulators find their shared modules where they are installed.
TEST(RecorderSimulators, InstalledOnesRun) {
  InstalledComponent installed("station_tools");
  ASSERT_EQ(installed.Error(), "");
  testsupport::TempFolder logs;
  for (const char* name : {"raysharp-sim", "uniview-sim"}) {
    SCOPED_TRACE(name);
    // Runs the copy below the temporary root, not one at the configured prefix, so the modules
    // have to be found from where this copy lies.
    testsupport::ProgramProcess simulator(installed.InTree(kPrefix + "/bin/" + name), {"--help"}, {},
                                          logs / (std::string(name) + ".log"));
    EXPECT_EQ(simulator.WaitExit(30s), 0) << simulator.Output();
    EXPECT_NE(simulator.Output().find("--truth-log"), std::string::npos) << simulator.Output();
  }
}

// Stripping keeps the sections the patch program reads from its own file.
TEST(PatchProgram, InstalledProgramStillReadsItsVersionSection) {
  InstalledComponent installed("refitter");
  ASSERT_EQ(installed.Error(), "");
  testsupport::TempFolder logs;
  // The program in the build folder supplies the expected text, so no version is written down
  // here.
  testsupport::ProgramProcess built(QB_REFITTER_PROGRAM, {"--version"}, {}, logs / "built.log");
  testsupport::ProgramProcess stripped(installed.InTree(kPrefix + "/libexec/refitter/refitter"), {"--version"}, {},
                                       logs / "installed.log");
  ASSERT_EQ(built.WaitExit(30s), 0);
  ASSERT_EQ(stripped.WaitExit(30s), 0);
  // Without this, two programs that both print nothing would pass as equal.
  EXPECT_FALSE(built.Output().empty());
  EXPECT_EQ(stripped.Output(), built.Output());
}

}  // namespace
