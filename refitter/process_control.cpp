#include "refitter/process_control.h"

#include <thread>

#include "platform/process.h"
#include "refitter/native_path.h"
#include "refitter/refit_trace.h"

namespace refitter {
namespace {

constexpr const char* kAgentStop = "cmd.exe /c QenStartupAgentService.exe -K";

std::string TaskKill(const char* image) { return std::string("cmd.exe /c taskkill /IM ") + image + " /T /F"; }

}  // namespace

int SystemProcessControl::RunHidden(const std::string& commandLine) {
  return platform::RunCommandLine(commandLine, kPollPeriod);
}

void SystemProcessControl::Sleep(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }

void RunVideoManagementStopSet(ProcessControl& control) {
  control.RunHidden(kAgentStop);
  control.RunHidden(TaskKill("QenStartupAgentService.exe"));
  control.RunHidden(TaskKill("QB-Kestra.exe"));
}

void RunControlCentreStopSet(ProcessControl& control) {
  control.RunHidden(kAgentStop);
  control.RunHidden(TaskKill("QenStartupAgentService.exe"));
  control.RunHidden(TaskKill("Helmboard.exe"));
  control.RunHidden(TaskKill("Lumra.exe"));
}

void RunVideoManagementRestartSet(ProcessControl& control, const std::string& installFolder) {
  std::string command = "cmd.exe /c \"" + JoinPath(installFolder, "QenStartupAgent.exe") + "\"";
  Trace("Cmd = %s", command.c_str());
  control.RunHidden(command);
}

}  // namespace refitter
