#pragma once
// A program run as a real child process for a test: standard output captured, standard input
// writable, its end awaited with a deadline (pidfd and poll, no sleeping).
//
// Thread: the test's thread; owns the child's descriptors and reaps the child.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace crashtest {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child still running.
  ~ChildProcess();

  bool Start(const std::vector<std::string>& arguments);
  pid_t Pid() const { return m_pid; }
  bool WriteInput(char byte);
  // Waits for the end; false when the deadline passed (the child is then killed).
  bool Wait(std::chrono::milliseconds limit);

  bool Exited() const;
  int ExitCode() const;
  // Standard output up to the end, read after Wait.
  const std::string& Output() const { return m_output; }
  std::string Describe() const;

 private:
  void Close();

  pid_t m_pid = -1;
  int m_pidFd = -1;
  int m_input = -1;
  int m_outputFd = -1;
  int m_status = 0;
  bool m_reaped = false;
  std::string m_output;
};

}  // namespace crashtest
