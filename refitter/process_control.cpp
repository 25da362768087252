/*
 * Passes single command lines to the platform layer and strings them together into fixed
 * sequences. The sequences see only the ProcessControl interface, and each command has ended
 * before the next one starts.
 */
#include "refitter/process_control.h"

#include <thread>

#include "platform/process.h"
#include "refitter/native_path.h"
#include "refitter/refit_trace.h"

namespace refitter {
namespace {

constexpr const char* kAgentStop = "cmd.exe /c QenStartupAgentService.exe -K";

// /T ends the child processes along with the program and /F forces the end. The image name goes in
// unquoted, so it must not contain spaces.
std::string TaskKill(const char* image) { return std::string("cmd.exe /c taskkill /IM ") + image + " /T /F"; }

}  // namespace

int SystemProcessControl::RunHidden(const std::string& commandLine) {
  return platform::RunCommandLine(commandLine, kPollPeriod);
}

void SystemProcessControl::Sleep(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }

// The sets' exit codes are not read: a product that is not running makes taskkill fail, and
// that is the usual case.
void RunVideoManagementStopSet(ProcessControl& control) {
  (void)control.RunHidden(kAgentStop);
  (void)control.RunHidden(TaskKill("QenStartupAgentService.exe"));
  (void)control.RunHidden(TaskKill("QB-Kestra.exe"));
}

void RunControlCentreStopSet(ProcessControl& control) {
  (void)control.RunHidden(kAgentStop);
  (void)control.RunHidden(TaskKill("QenStartupAgentService.exe"));
  (void)control.RunHidden(TaskKill("Helmboard.exe"));
  (void)control.RunHidden(TaskKill("Lumra.exe"));
}

void RunVideoManagementRestartSet(ProcessControl& control, const std::string& installFolder) {
  // The quotes hold the program's path together when the install folder's name contains spaces.
  std::string command = "cmd.exe /c \"" + JoinPath(installFolder, "QenStartupAgent.exe") + "\"";
  Trace("Cmd = %s", command.c_str());
  (void)control.RunHidden(command);
}

}  // namespace refitter
