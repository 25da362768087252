#pragma once
// Helpers for tests of events and mutexes: other processes of this test binary, a wait until
// a thread really sleeps in the kernel, and a per-test object namespace.
//
// Thread: a ChildProcess belongs to the test thread that started it; its destructor kills and
// reaps a child that is still running.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace synctest {

using std::chrono::milliseconds;
inline constexpr milliseconds kDeadline{10000};

// Another process running this test binary with the given arguments (see ChildMain below).
// Its standard input and output are pipes to the test.
class ChildProcess {
 public:
  struct Identity {
    uid_t uid;
    gid_t gid;
  };

  // Starts the child; `as` switches it to another user before it runs (needs root).
  explicit ChildProcess(const std::vector<std::string>& args,
                        std::optional<Identity> as = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

  // Next line the child printed, without its line feed; nullopt on time-out or end of output.
  std::optional<std::string> ReadLine(milliseconds timeout = kDeadline);

  // Closes the child's standard input, which tells a child that holds its objects to end.
  void CloseInput();

  void Kill();

  // Exit status (128 + signal number when killed); nullopt on time-out.
  std::optional<int> WaitExit(milliseconds timeout = kDeadline);

 private:
  pid_t m_pid = -1;
  int m_pidFd = -1;
  int m_in = -1;   // the child's standard input
  int m_out = -1;  // the child's standard output
  std::string m_buffered;
  std::optional<int> m_status;
};

// True when this process is a ChildProcess: argv[1] is "--child" and argv[2] names the test's
// own child command. Children report progress as lines on standard output.
bool IsChildInvocation(int argc, char** argv);

// Blocks until standard input reaches its end (the test closed it or died).
void WaitForInputEnd();

// Writes one line to standard output at once (a child's report to its test).
void Say(const std::string& line);

// Points QB_NAMESPACE at a name unique to this process and test.
void UseUniqueNamespace(const std::string& testName);

// Shared-memory entries left under the current QB_NAMESPACE (named objects and their locks).
std::vector<std::string> NamespaceLeftovers();

// True when the thread (of any process we may inspect) sleeps in a futex system call now.
bool IsBlockedInFutex(pid_t tid);

// Polls the condition every millisecond until it holds; false when the time-out passes first.
bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout = kDeadline);

// A count that threads raise and the test waits on with a deadline.
class Counter {
 public:
  void Increment();
  int Value();
  bool WaitFor(int atLeast, milliseconds timeout = kDeadline);

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_value = 0;  // guarded by m_lock
};

}  // namespace synctest
