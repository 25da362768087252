/*
 * Tests how Windows command lines are translated and run on Linux, and how processes are killed by
 * image name. Translation is compared as data, while the other tests start real shells and look at
 * exit codes, output and surviving processes. The kill tests run a private copy of the shell with
 * one background child, and learn that child's pid from a file the script writes. Processes the
 * test did not fork itself cannot be waited for, so they are polled through kill and /proc.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/temp_folder.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testsupport::TempFolder;

// Signal 0 delivers nothing and only checks that the pid exists. Other errors, such as a lack of
// permission, mean the process is there; a zombie still counts as there too.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits up to a deadline for a process that is not our child to disappear.
bool WaitGone(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Gone(pid)) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The state letter follows the process name, which stands in parentheses and may itself hold
    // blanks or ')'. Searching from the end copes with "12 (a) b) Z 1", where the state is two
    // characters after the last ')'. Z marks a zombie, which is dead and only waits for its parent
    // to collect it.
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t WaitForPidFile(const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    // The shell creates the file before echo fills it, so an empty file fails to parse and is
    // tried again. After the deadline the caller gets 0, which is no valid pid.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(Process, TranslatesWindowsCommandLines) {
  TempFolder temp;
  fs::path spaced = temp.Path() / "Agent Dir" / "Start Agent.exe";
  fs::create_directories(spaced.parent_path());
  // Folder and file name both contain a blank, yet a case below passes the path unquoted and
  // expects it whole as the first argument.
  std::ofstream(spaced) << "";

  struct Case {
    std::string line;
    std::vector<std::string> argv;
    // An empty name means that the line must not be recognised as a kill request; tree and force
    // are then not compared.
    std::string killed = {};
    bool tree = false, force = false;
  } cases[] = {
      {"cmd.exe /c QenStartupAgentService.exe -K", {"/bin/sh", "-c", "QenStartupAgentService.exe -K"}},
      {"CMD /C echo hi", {"/bin/sh", "-c", "echo hi"}},
      {"cmd.exe /c \"/opt/Kestra/QenStartupAgent.exe\"", {"/bin/sh", "-c", "\"/opt/Kestra/QenStartupAgent.exe\""}},
      {"cmd.exe /c taskkill /IM QB-Kestra.exe /T /F", {}, "QB-Kestra.exe", true, true},
      {"taskkill /im Lumra.exe", {}, "Lumra.exe", false, false},
      {"cmd.exe /c taskkill /PID 42 /F", {"/bin/sh", "-c", "taskkill /PID 42 /F"}},
      {"\"/opt/a b/prog\" one \"two words\"", {"/opt/a b/prog", "one", "two words"}},
      {spaced.string() + " --flag", {spaced.string(), "--flag"}},
      {"prog.exe", {"prog.exe"}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    platform::Command command = platform::TranslateCommandLine(c.line);
    EXPECT_EQ(command.argv, c.argv) << c.line;
    EXPECT_EQ(command.kill.has_value(), !c.killed.empty()) << c.line;
    if (command.kill) {
      EXPECT_EQ(command.kill->imageName, c.killed);
      EXPECT_EQ(command.kill->tree, c.tree);
      EXPECT_EQ(command.kill->force, c.force);
    }
  }
}

TEST(Process, RunsToTheEndAndGivesTheExitCode) {
  EXPECT_EQ(platform::RunCommandLine("cmd.exe /c exit 7", 20ms), 7);
  // The shell kills itself, and a death by signal is reported as 128 plus the signal number, here
  // 137. A program that cannot be started gives -1 instead.
  EXPECT_EQ(platform::RunCommandLine("cmd.exe /c kill -9 $$", 20ms), 128 + 9);
  EXPECT_EQ(platform::RunCommandLine("/no/such/program.exe", 20ms), -1);
  EXPECT_EQ(platform::RunCommandLine("", 20ms), -1);
  EXPECT_EQ(platform::RunProgram({"/bin/sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(platform::RunProgram({"no-such-program-anywhere"}), -1);

  // The runner tests, then sleeps: it returns one period after the end at the soonest.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::RunCommandLine("cmd.exe /c true", 200ms), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(Process, ChildrenReadNoInput) {
  TempFolder temp;
  fs::path out = temp.Path() / "seen";
  // With no input, read meets the end at once and leaves x empty, so the file holds "[]". The
  // brackets tell an empty value from a script that wrote nothing.
  std::string line = "cmd.exe /c read x; echo \"[$x]\" > '" + out.string() + "'";
  EXPECT_EQ(platform::RunCommandLine(line, 10ms), 0);  // the echo's status
  std::ifstream in(out);
  std::string seen;
  std::getline(in, seen);
  EXPECT_EQ(seen, "[]");
}

class TaskKill : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the shell under a name no other process has.
    m_image = "qbkill-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".exe";
    m_program = m_temp.Path() / m_image;
    fs::copy_file("/bin/sh", m_program);
  }
  void TearDown() override {
    // Killing first keeps waitpid from blocking on a process that is still running.
    for (pid_t pid : m_started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Starts "IMAGE -c 'sleep 60 & echo $! > pidfile; wait'": the image with one child.
  pid_t StartWithChild(const fs::path& pidFile) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string script = "sleep 60 & echo $! > '" + pidFile.string() + "'; wait";
      ::execl(m_program.c_str(), m_image.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    m_started.push_back(pid);
    return pid;
  }

  TempFolder m_temp;
  std::string m_image;
  fs::path m_program;
  // Pids not yet collected by waitpid. A test that collects one itself must clear the list, or
  // TearDown would signal a pid the system may have given to another process.
  std::vector<pid_t> m_started;
};

TEST_F(TaskKill, KillsTheImageAndWithTreeItsDescendants) {
  fs::path pidFile = m_temp.Path() / "child.pid";
  pid_t parent = StartWithChild(pidFile);
  pid_t child = WaitForPidFile(pidFile);
  ASSERT_GT(child, 0);

  std::string upper = m_image;
  // Matching has to ignore case. The cast to unsigned char is needed because toupper is undefined
  // for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(platform::RunCommandLine("cmd.exe /c taskkill /IM " + upper + " /T /F", 10ms), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  m_started.clear();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // This process is a grandchild, so waitpid cannot report its end.
  EXPECT_TRUE(WaitGone(child));
}

TEST_F(TaskKill, WithoutTreeTheChildrenLiveOn) {
  fs::path pidFile = m_temp.Path() / "child.pid";
  pid_t parent = StartWithChild(pidFile);
  pid_t child = WaitForPidFile(pidFile);
  ASSERT_GT(child, 0);

  // The false is the tree flag: only the image itself is to die.
  EXPECT_EQ(platform::KillProcessesByImage({m_image, false, true}), 0);
  ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
  m_started.clear();
  EXPECT_FALSE(Gone(child));
  ::kill(child, SIGKILL);
  EXPECT_TRUE(WaitGone(child));
}

TEST_F(TaskKill, NoProcessOfThatNameIsNotFound) {
  // No process was started from this test's copy of the shell, so nothing can match; 128 sets that
  // apart from the 0 of a successful kill.
  EXPECT_EQ(platform::KillProcessesByImage({m_image, true, true}), 128);
}

}  // namespace
