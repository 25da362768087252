/*
 * Runs a program as a child process and follows it to its end. The constructor spawns it and keeps
 * its pid and a pidfd; WaitExit polls the pidfd, then reaps the child and stores its status. That
 * stored status steers the rest: Signal and the destructor leave a reaped pid alone, because the
 * system may give the number to another process.
 */
#include "tests/support/program_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace testsupport {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout checks the condition once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(20000);
  }
}

std::filesystem::path BuildProgram(const std::string& name) {
  if (const char* dir = std::getenv("QB_TEST_BINARY_DIR")) {
    return std::filesystem::path(dir) / "bin" / name;
  }
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

ProgramProcess::ProgramProcess(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::filesystem::path& outputFile)
    : m_outputFile(outputFile) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    // Split at the first '=', since a value may hold more: "A=b=c" gives key "A" and value "b=c".
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : env) merged[key] = value;
  std::vector<std::string> envText;
  for (const auto& [key, value] : merged) envText.push_back(key + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once envText is complete; a growing vector would move its strings and
  // leave them dangling.
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText = {program.string()};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the opening of standard output: both streams then share one open file and its
  // append position.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    // Set only on success; otherwise m_pid stays -1, and Started, Signal and the destructor treat
    // the child as absent.
    m_pid = pid;
    m_pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  posix_spawn_file_actions_destroy(&actions);
}

ProgramProcess::~ProgramProcess() {
  if (m_pid > 0 && !m_status) {
    ::kill(m_pid, SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }
  if (m_pidFd >= 0) ::close(m_pidFd);
}

std::optional<int> ProgramProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (m_status || m_pid <= 0) return m_status;
  pollfd fd{m_pidFd, POLLIN, 0};
  if (m_pidFd < 0 || ::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) {
    if (m_pidFd >= 0) return std::nullopt;
  }
  int status = 0;
  if (::waitpid(m_pid, &status, 0) != m_pid) return std::nullopt;
  // A child ended by SIGKILL (9) gives 137, the shell's convention.
  m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m_status;
}

void ProgramProcess::Signal(int signal) {
  if (m_pid > 0 && !m_status) ::kill(m_pid, signal);
}

std::string ProgramProcess::Output() const {
  std::ifstream in(m_outputFile);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace testsupport
