#pragma once
// Starting the product's processes and the profile's commands: RunHidden and the three fixed
// command sets. ProcessControl is an interface so that tests of the run can record the command
// lines instead of starting them. Used on the patch run's worker thread only.

#include <chrono>
#include <string>

namespace refitter {

inline constexpr std::chrono::milliseconds kPollPeriod{200};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Runs the command line to its end: its exit code, or -1 when it cannot be started.
  [[nodiscard]] virtual int RunHidden(const std::string& commandLine) = 0;
  virtual void Sleep(std::chrono::milliseconds period) = 0;
};

// Real processes through platform/process.h, tested every 200 ms.
class SystemProcessControl final : public ProcessControl {
 public:
  [[nodiscard]] int RunHidden(const std::string& commandLine) override;
  void Sleep(std::chrono::milliseconds period) override;
};

// Run when the install folder contains "Kestra".
void RunVideoManagementStopSet(ProcessControl& control);
// Run when the target program path contains "Helmboard".
void RunControlCentreStopSet(ProcessControl& control);
// Run after a successful patch of an install folder that contains "Kestra".
void RunVideoManagementRestartSet(ProcessControl& control, const std::string& installFolder);

}  // namespace refitter
