// zelbridge --check on the watching settings of ZELBridge.ini: each value the bridge would
// refuse or read otherwise than written gets a line of its own, and the port's line stays.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bridge/shell/config_check.h"

namespace {

namespace fs = std::filesystem;
using Kind = CheckFinding::Kind;

// Gives each test a folder tree under the temporary directory. The install folder lies inside the
// data folder, so removing the data folder clears both; the process id keeps runs side by side
// apart.
class ConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folders.data = fs::temp_directory_path() / ("qb-config-check-" + std::to_string(::getpid()));
    m_folders.install = m_folders.data / "install";
    fs::create_directories(m_folders.install);
  }
  void TearDown() override { fs::remove_all(m_folders.data); }

  // The findings on ZELBridge.ini with these lines in it.
  std::vector<CheckFinding> IniFindings(const std::string& lines) {
    // The stream is a temporary that closes at the end of this statement, so the text is written
    // out before the check reads the file. Each call replaces the earlier content.
    std::ofstream(m_folders.BridgeIniFile()) << lines;
    std::vector<CheckFinding> found;
    for (CheckFinding& finding : CheckBridgeFiles(m_folders)) {
      // Findings on other files are dropped and the order of the rest is kept, which the tests
      // rely on when they read findings by index.
      if (finding.file == m_folders.BridgeIniFile()) found.push_back(std::move(finding));
    }
    return found;
  }

  BridgeFolders m_folders;
};

TEST_F(ConfigCheckTest, MetricsListenAndDownSecondsAreJudgedAsTheBridgeReadsThem) {
  struct Case {
    const char* ini;
    Kind kind;             // of the line about the setting
    const char* text;      // a piece of that line; nullptr: no line about it
  };
  // An IPv6 address needs brackets because it holds colons itself: in "::1:9555" the port cannot
  // be told from the address. Port 70000 is over 65535. Listening on all addresses is allowed,
  // hence a note and not a problem.
  const Case cases[] = {
      {"[Metrics]\nListen=127.0.0.1:9555\n", Kind::kOk, "metrics on 127.0.0.1:9555"},
      {"[Metrics]\nListen=[::1]:9555\n", Kind::kOk, "metrics on [::1]:9555"},
      {"[Metrics]\nListen=localhost:9555\n", Kind::kOk, "metrics on localhost:9555"},
      {"[Metrics]\nListen=0.0.0.0:9555\n", Kind::kNote, "[Metrics] Listen=0.0.0.0:9555 serves the metrics beyond this machine"},
      {"[Metrics]\nListen=9555\n", Kind::kProblem, "[Metrics] Listen=9555 is not HOST:PORT"},
      {"[Metrics]\nListen=127.0.0.1:70000\n", Kind::kProblem, "[Metrics] Listen=127.0.0.1:70000 is not HOST:PORT"},
      {"[Metrics]\nListen=::1:9555\n", Kind::kProblem, "is not HOST:PORT ([::1]:PORT for IPv6)"},
      {"[Metrics]\nListen=127.0.0.1:\n", Kind::kProblem, "is not HOST:PORT"},
      {"[Metrics]\nListen=\n", Kind::kOk, nullptr},  // empty is absent: no endpoint
      {"[Health]\nDownSeconds=90\n", Kind::kOk, nullptr},
      {"[Health]\nDownSeconds=0\n", Kind::kProblem,
       "[Health] DownSeconds=0 is not a number of seconds from 1 up; the bridge would use 60"},
      {"[Health]\nDownSeconds=-5\n", Kind::kProblem, "[Health] DownSeconds=-5 is not a number"},
      {"[Health]\nDownSeconds=1m\n", Kind::kProblem, "[Health] DownSeconds=1m is not a number"},
  };
  for (const Case& c : cases) {
    const std::vector<CheckFinding> findings = IniFindings(c.ini);
    ASSERT_FALSE(findings.empty()) << c.ini;
    EXPECT_EQ(findings[0].kind, Kind::kOk) << c.ini;  // the listener port's line
    // None of these files names a port, so 24000 is the default.
    EXPECT_EQ(findings[0].text, "listener port 24000") << c.ini;
    if (c.text == nullptr) {
      // The port's line stands alone: an accepted DownSeconds or an empty Listen adds no line.
      EXPECT_EQ(findings.size(), 1u) << c.ini << findings.back().text;
      continue;
    }
    ASSERT_EQ(findings.size(), 2u) << c.ini;
    EXPECT_EQ(findings[1].kind, c.kind) << c.ini << findings[1].text;
    EXPECT_NE(findings[1].text.find(c.text), std::string::npos) << c.ini << findings[1].text;
  }
}

TEST_F(ConfigCheckTest, EveryFaultOfTheFileIsSaidNotOnlyTheFirst) {
  const std::vector<CheckFinding> findings =
      IniFindings("[Svr]\nPort=0\n[Metrics]\nListen=nowhere\n[Health]\nDownSeconds=soon\n");
  // One finding for each broken setting. The port's line comes first even when it is a problem,
  // and the check goes on after it.
  ASSERT_EQ(findings.size(), 3u);
  for (const CheckFinding& finding : findings) EXPECT_EQ(finding.kind, Kind::kProblem) << finding.text;
  EXPECT_EQ(findings[0].text, "[Svr] Port=0 is not a TCP port");
}

}  // namespace
