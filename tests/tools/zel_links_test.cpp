// zel-links on real files: adds, lists and removes links, never rewrites a file it could not
// read whole, and never edits the file of a bridge that runs (a real zelbridge process).

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/config/link_store.h"
#include "bridge/shell/bridge_events.h"
#include "bridge/support/named_objects.h"
#include "tests/support/file_bytes.h"
#include "tests/support/program_process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tool_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::BuildProgram;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ToolRun;
using testsupport::WriteFile;

// Gives each test a folder, an object namespace and an environment of its own, runs zel-links in
// them, and reads the resulting files back through LoadLinkStore instead of trusting the tool's
// own listing.
class ZelLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process ID keeps test programs running side by side apart, and the hash of the test's
    // name does so for tests within one program. The remainder cuts the hash to at most five
    // digits.
    m_namespace = "links." + std::to_string(::getpid()) + "." + std::to_string(std::hash<std::string>{}(name) % 100000) + ".";
    // The test opens the bridge's events in the namespace of the processes it starts.
    ::setenv("QB_NAMESPACE", m_namespace.c_str(), 1);
    // RunTool lays these over the test's own environment, so the tools and the bridge share one
    // root and one namespace.
    m_env = {{"QB_ROOT", (m_temp / "root").string()}, {"QB_NAMESPACE", m_namespace}};
  }
  // The variable was set for the whole process, so it must not outlast the test.
  void TearDown() override { ::unsetenv("QB_NAMESPACE"); }

  // The file a bridge started with m_env uses.
  fs::path BridgeFile() const { return m_temp / "root/var/lib/Quenbrook/ZELBridge.dat"; }

  // The two lines are the station password and then the recorder password; a test that cares about
  // them passes its own.
  ToolRun Links(const std::vector<std::string>& args, const std::string& passwords = "station-pw\nrecorder-pw\n") {
    return RunTool(BuildProgram("zel-links"), args, passwords, m_env);
  }
  // Adds a link with a fixed port, user and model, so that tests vary just the login, the host and
  // the options that follow.
  ToolRun Add(const fs::path& file, const std::string& login, const std::string& host = "10.0.0.9",
              std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"add", file.string(), login, host, "8080", "admin", "1"};
    args.insert(args.end(), options.begin(), options.end());
    return Links(args);
  }
  // The key is the login exactly as stored: "alice" and "ALICE" would be two entries, so a size of
  // 1 proves that one took the other's place. A file that cannot be loaded gives an empty map.
  std::map<std::string, tagZELClientData> Loaded(const fs::path& file) {
    std::vector<tagZELClientData> records;
    std::map<std::string, tagZELClientData> byLogin;
    if (!LoadLinkStore(file, records)) return byLogin;
    for (const auto& record : records) byLogin[FieldText(record.szStationLoginId)] = record;
    return byLogin;
  }

  testsupport::TempFolder m_temp;
  std::string m_namespace;
  std::map<std::string, std::string> m_env;
};

TEST_F(ZelLinksTest, AddsListsAndRemovesLinksByLoginInAnyLetterCase) {
  // Nothing here creates the "links" folder, so the first add has to.
  const fs::path file = m_temp / "links/ZELBridge.dat";
  ASSERT_EQ(Add(file, "Alice", "10.0.0.1", {"--enabled", "--station", "192.0.2.5:5611"}).exitCode, 0);
  const ToolRun bob = Links({"add", file.string(), "bob", "nvr.example", "80", "viewer", "0"}, "s2\r\nr2\r\n");
  ASSERT_EQ(bob.exitCode, 0) << bob.err;
  EXPECT_EQ(bob.out + bob.err, "");

  auto links = Loaded(file);
  ASSERT_EQ(links.size(), 2u);
  // This refers into `links` and must not be used once `links` is assigned anew after the removal.
  const tagZELClientData& alice = links["Alice"];
  EXPECT_EQ(alice.wEnabled, 1);
  EXPECT_EQ(FieldText(alice.szStationAddress), "192.0.2.5");
  EXPECT_EQ(alice.wStationPort, 5611);
  EXPECT_EQ(FieldText(alice.szStationPassword), "station-pw");
  EXPECT_EQ(FieldText(alice.szDevicePassword), "recorder-pw");
  EXPECT_EQ(alice.nModel, 1);
  EXPECT_EQ(links["bob"].wEnabled, 0);
  EXPECT_EQ(FieldText(links["bob"].szStationPassword), "s2");  // the CR of a CR LF line is not kept
  EXPECT_EQ(links["bob"].nModel, 0);

  const ToolRun list = Links({"list", file.string()});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_NE(list.out.find("Alice enabled=1 station=192.0.2.5:5611 device=10.0.0.1:8080 user=admin model=1\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("bob enabled=0 station=127.0.0.1:5610 device=nvr.example:80 user=viewer model=0\n"),
            std::string::npos)
      << list.out;
  // Both of Alice's passwords contain "pw", and nothing else that is listed does.
  EXPECT_EQ(list.out.find("pw"), std::string::npos);  // no password is ever shown

  // The login was stored as "Alice", so this removal succeeds only if letter case is ignored.
  ASSERT_EQ(Links({"remove", file.string(), "ALICE"}).exitCode, 0);
  links = Loaded(file);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links.contains("bob"));

  const ToolRun again = Links({"remove", file.string(), "alice"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("no link with login ID alice in "), std::string::npos) << again.err;

  // The last link gone, the file goes too, as the bridge's own save does.
  ASSERT_EQ(Links({"remove", file.string(), "Bob"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(file));
  const ToolRun missing = Links({"remove", file.string(), "bob"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

// Edits at the same time wait for each other: none is lost.
TEST_F(ZelLinksTest, EditsAtTheSameTimeAreAllKept) {
  const fs::path file = m_temp / "ZELBridge.dat";
  constexpr int kEdits = 6;
  std::vector<std::thread> editors;
  // Sized before the threads start, so each thread writes an element of its own without a lock and
  // the vector never moves.
  std::vector<std::optional<int>> codes(kEdits);
  for (int i = 0; i < kEdits; ++i) {
    // Each edit is a separate zel-links process, so the waiting has to work between processes, not
    // just threads. `i` is captured by value because the loop goes on changing it.
    editors.emplace_back([&, i] { codes[i] = Add(file, "link" + std::to_string(i)).exitCode; });
  }
  for (auto& editor : editors) editor.join();
  for (const auto& code : codes) EXPECT_EQ(code, 0);
  // An edit that read the file before another one had saved would overwrite that link, and fewer
  // than six would be left.
  EXPECT_EQ(Loaded(file).size(), static_cast<std::size_t>(kEdits));
}

// Logins that differ in letter case alone count as the same link, both for the refusal and for
// --replace.
TEST_F(ZelLinksTest, ALoginAlreadyThereIsReplacedOnlyWhenAsked) {
  const fs::path file = m_temp / "ZELBridge.dat";
  ASSERT_EQ(Add(file, "alice", "10.0.0.1").exitCode, 0);
  const std::string before = ReadFile(file);

  const ToolRun refused = Add(file, "ALICE", "10.0.0.2");
  EXPECT_EQ(refused.exitCode, 1);
  // The message names the login as it is stored, "alice", not as it was typed.
  EXPECT_NE(refused.err.find("a link with login ID alice already exists"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadFile(file), before);

  ASSERT_EQ(Add(file, "ALICE", "10.0.0.2", {"--replace"}).exitCode, 0);
  const auto links = Loaded(file);
  ASSERT_EQ(links.size(), 1u);
  // Looking up "ALICE" shows that the replacement brought its own spelling along with the new
  // address.
  EXPECT_EQ(FieldText(links.at("ALICE").szDeviceAddress), "10.0.0.2");
}

TEST_F(ZelLinksTest, PasswordsMustBeGivenAndAreNeverRepeated) {
  const fs::path file = m_temp / "ZELBridge.dat";
  // One character more than the 62 a password may have.
  const std::string longSecret(63, 's');
  const struct {
    std::string input;
    const char* says;
  } cases[] = {
      {"", "two passwords expected on standard input"},
      {"only-one\n", "two passwords expected on standard input"},
      {"\nrecorder\n", "the station password must not be empty"},
      {"station\n\n", "the recorder password must not be empty"},
      {longSecret + "\nrecorder\n", "the station password is longer than 62 characters"},
  };
  // The cases share one path, so a file made by any of them would fail the check at the end of its
  // round.
  for (const auto& c : cases) {
    const ToolRun run = Links({"add", file.string(), "alice", "10.0.0.1", "80", "admin", "1"}, c.input);
    // Bad passwords count as usage errors with status 2, unlike the status 1 for a link that
    // already exists.
    EXPECT_EQ(run.exitCode, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // This matters for the last case, the one that passes longSecret in: the message must give the
    // limit without repeating the password.
    EXPECT_EQ(run.err.find(longSecret), std::string::npos);
    EXPECT_FALSE(fs::exists(file));
  }
}

// A file the tool cannot read whole would lose links if rewritten: it is left byte for byte as
// it was, and the tool says why.
TEST_F(ZelLinksTest, AFileItCannotReadWholeIsLeftAsItIs) {
  const fs::path file = m_temp / "data/ZELBridge.dat";
  ASSERT_EQ(Add(file, "alice").exitCode, 0);
  ASSERT_EQ(Add(file, "bob").exitCode, 0);
  const std::string whole = ReadFile(file);
  std::string otherVersion = whole;
  // 1001 is 0x03E9, stored low byte first from offset 32. Changing E9 to 07 gives 0x0307, which is
  // 775.
  otherVersion[32] = 0x07;  // nVersion 1001 becomes 775

  // The last case drops 100 bytes from the end, less than one link takes, so the first link is
  // still whole and the message counts 1 of 2.
  const struct {
    const char* what;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"not a link file", "hello, this is not a link file at all, but it is long enough to hold a header",
       "cannot be read: not a link file"},
      {"another version", otherVersion, "cannot be read: unknown version 775; it is left as it is"},
      {"cut in its second link", whole.substr(0, whole.size() - 100), "is damaged, cut short: 1 of 2"},
  };
  for (const auto& c : cases) {
    WriteFile(file, c.bytes);
    // Both commands run before the loop body is first entered, so the file is compared after the
    // add and the remove have both been tried on it.
    for (const ToolRun& run : {Add(file, "carol"), Links({"remove", file.string(), "alice"})}) {
      EXPECT_EQ(run.exitCode, 1) << c.what;
      EXPECT_NE(run.err.find(file.string() + " " + c.says), std::string::npos) << c.what << ": " << run.err;
      EXPECT_EQ(ReadFile(file), c.bytes) << c.what;
    }
  }

  fs::remove(file);
  // A folder in the file's place exists but cannot be read as a file; it must be reported, not
  // taken for a missing file that add may create.
  fs::create_directory(file);
  const ToolRun folder = Add(file, "carol");
  EXPECT_EQ(folder.exitCode, 1);
  EXPECT_NE(folder.err.find(file.string() + " cannot be read"), std::string::npos) << folder.err;
}

// Passwords sealed with another key stay as they were stored: with the right key back, they open.
TEST_F(ZelLinksTest, PasswordsThisMachineCannotOpenAreKept) {
  const fs::path file = m_temp / "data/ZELBridge.dat";
  // The key lies beside the link file, and the first add creates it.
  const fs::path key = file.parent_path() / "ZELBridge.key";
  ASSERT_EQ(Add(file, "alice").exitCode, 0);
  const std::string rightKey = ReadFile(key);
  // A key of the right length but with other bytes, so that it is the opening of Alice's passwords
  // that fails.
  WriteFile(key, std::string(rightKey.size(), 'k'));

  // Adding Bob rewrites the file while Alice's passwords cannot be opened, so they must be carried
  // over in their sealed form.
  const ToolRun added = Add(file, "bob");
  ASSERT_EQ(added.exitCode, 0) << added.err;
  // With the first key back, Alice's passwords must open to the values they were added with.
  WriteFile(key, rightKey);
  const auto links = Loaded(file);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(FieldText(links.at("alice").szStationPassword), "station-pw");
  EXPECT_EQ(FieldText(links.at("alice").szDevicePassword), "recorder-pw");
}

TEST_F(ZelLinksTest, TheFileOfARunningBridgeIsNotEdited) {
  const fs::path install = m_temp / "install";
  fs::create_directories(install);
  // Opened before the bridge starts, in the namespace that SetUp put into this process's
  // environment.
  auto ready = OpenNamedEvent(kReadyEventName, true);
  auto exit = OpenNamedEvent(kExitEventName, true);
  ASSERT_TRUE(ready && exit);
  std::map<std::string, std::string> bridgeEnv = m_env;
  // Added to a copy of m_env, so the zel-links runs do not get these settings. The offscreen
  // platform lets Qt run without a display.
  bridgeEnv.insert({{"QB_INSTALL_DIR", install.string()}, {"QB_FIREWALL", "off"}, {"QT_QPA_PLATFORM", "offscreen"}});
  testsupport::ProgramProcess bridge(BuildProgram("zelbridge"), {"Service"}, bridgeEnv, m_temp / "bridge.out");
  ASSERT_TRUE(bridge.Started());
  // An edit tried before the bridge is ready could get in ahead of it and succeed.
  ASSERT_TRUE(ready->Wait(30000)) << bridge.Output();

  // Its file, by its own path and through a link to its folder.
  fs::create_directories(m_temp / "elsewhere");
  fs::create_directory_symlink(BridgeFile().parent_path(), m_temp / "elsewhere/data");
  // Two paths to one file: comparing them as text would miss the second, which goes through the
  // linked folder. The message still names the path as it was typed.
  for (const fs::path& file : {BridgeFile(), m_temp / "elsewhere/data/ZELBridge.dat"}) {
    const ToolRun refused = Add(file, "alice");
    EXPECT_EQ(refused.exitCode, 1) << file;
    EXPECT_NE(refused.err.find("a bridge is running on " + file.string() + "; stop it first"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(BridgeFile()));
  }
  // Any other file is no bridge's.
  EXPECT_EQ(Add(m_temp / "elsewhere/ZELBridge.dat", "alice").exitCode, 0);

  exit->Set();
  ASSERT_EQ(bridge.WaitExit(30s), 0) << bridge.Output();
  // The very add that was refused now succeeds, so it was the running bridge that stood in the way
  // and not the path.
  const ToolRun added = Add(BridgeFile(), "alice");
  EXPECT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(Loaded(BridgeFile()).size(), 1u);
}

}  // namespace
