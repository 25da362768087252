/*
 * Runs this test binary again as a child process on two pipes and gives tests waits that end at a
 * deadline. ChildProcess forks and executes itself with --child; the child reports through Say,
 * ReadLine takes those lines off the pipe, and CloseInput releases a child blocked in
 * WaitForInputEnd. WaitExit reaps the child and keeps its status, which later calls to it and to
 * Kill check first.
 */
#include "tests/platform/sync_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace synctest {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as endless; 0 still checks once without
// blocking.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, std::optional<Identity> as) {
  int in[2], out[2];
  // Without close-on-exec the child would keep the writing end of its own input and never see it
  // end. The dup2 copies do not carry the flag and so survive exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Built before the fork, since allocating is not async-signal-safe; argv points into these
  // strings, so they must not change afterwards.
  std::vector<std::string> all{"/proc/self/exe", "--child"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (as) {
      // Groups go first and the user last: after setuid the process has lost the right to change
      // the others.
      if (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0) {
        ::_exit(125);
      }
    }
    ::execv("/proc/self/exe", argv.data());
    ::_exit(126);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  m_pid = pid;
  m_in = in[1];
  m_out = out[0];
  // A pidfd can be polled, which gives WaitExit the time-out that waitpid lacks.
  m_pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0 && !m_status) {
    Kill();
    WaitExit();
  }
  CloseFd(m_in);
  CloseFd(m_out);
  CloseFd(m_pidFd);
}

std::optional<std::string> ChildProcess::ReadLine(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // One read may bring several lines, so the buffer is served before the pipe. After a time-out
    // a partial line stays there for the next call.
    if (auto nl = m_buffered.find('\n'); nl != std::string::npos) {
      std::string line = m_buffered.substr(0, nl);
      m_buffered.erase(0, nl + 1);
      return line;
    }
    if (m_out < 0) return std::nullopt;
    pollfd p{m_out, POLLIN, 0};
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char chunk[256];
    ssize_t n = ::read(m_out, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    m_buffered.append(chunk, static_cast<size_t>(n));
  }
}

void ChildProcess::CloseInput() { CloseFd(m_in); }

void ChildProcess::Kill() {
  // Once the child is reaped its number may belong to another process, so no signal is sent.
  if (m_pid > 0 && !m_status) ::kill(m_pid, SIGKILL);
}

std::optional<int> ChildProcess::WaitExit(milliseconds timeout) {
  if (m_status) return m_status;
  if (m_pid <= 0 || m_pidFd < 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{m_pidFd, POLLIN, 0};
    int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    break;
  }
  int status = 0;
  if (::waitpid(m_pid, &status, 0) != m_pid) return std::nullopt;
  // Exit code 3 stays 3; death by SIGKILL, signal 9, gives 137.
  m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m_status;
}

bool IsChildInvocation(int argc, char** argv) {
  return argc >= 2 && std::strcmp(argv[1], "--child") == 0;
}

void WaitForInputEnd() {
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

void Say(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::vector<std::string> NamespaceLeftovers() {
  const char* ns = std::getenv("QB_NAMESPACE");
  const std::string prefix = std::string("qb.") + (ns ? ns : "") + ".";
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

void UseUniqueNamespace(const std::string& testName) {
  std::string ns = "qbtest-" + std::to_string(::getpid()) + "-" + testName;
  ::setenv("QB_NAMESPACE", ns.c_str(), 1);
}

bool IsBlockedInFutex(pid_t tid) {
  const std::string task = "/proc/" + std::to_string(tid);
  // The first field of .../syscall is the number of the call the thread is in.
  std::ifstream call(task + "/syscall");
  long nr = -1;
  if (!(call >> nr) || (nr != SYS_futex && nr != SYS_futex_waitv)) return false;
  // The state letter follows the command name in parentheses: 'S' while asleep.
  std::ifstream stat(task + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may itself hold a parenthesis, so the last one counts: in "7 (a) b) S" the
  // state is two places after it.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so it runs at least once even with a zero time-out.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

void Counter::Increment() {
  {
    std::lock_guard lock(m_lock);
    ++m_value;
  }
  m_changed.notify_all();
}

int Counter::Value() {
  std::lock_guard lock(m_lock);
  return m_value;
}

bool Counter::WaitFor(int atLeast, milliseconds timeout) {
  std::unique_lock lock(m_lock);
  // The predicate is checked before sleeping, so an increment made earlier is not missed.
  return m_changed.wait_for(lock, timeout, [&] { return m_value >= atLeast; });
}

}  // namespace synctest
