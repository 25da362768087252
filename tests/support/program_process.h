#pragma once
// A program of the build started as a real child process for an integration test, with its
// own environment; its standard output and error go to a file the test can read.
//
// Thread: belongs to the test thread; the destructor kills and reaps a child still running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Checks the condition until it holds or the deadline passes (a file another process writes,
// for example). True when it held.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A program in the build's bin folder (found through QB_TEST_BINARY_DIR, else beside the test).
std::filesystem::path BuildProgram(const std::string& name);

class ProgramProcess {
 public:
  // Starts `program` with `args`; `env` is added to (and overrides) the test's environment.
  ProgramProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env,
                 const std::filesystem::path& outputFile);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

  // Exit code, or 128 + signal; nullopt when it is still running at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  void Signal(int signal);

  // Everything the program wrote so far.
  std::string Output() const;

 private:
  pid_t m_pid = -1;
  int m_pidFd = -1;
  std::filesystem::path m_outputFile;
  std::optional<int> m_status;
};

}  // namespace testsupport
