/*
 * Launches the recorder simulator as a child process and talks to it over its control port. Launch
 * learns the ports from the text the child prints when ready and hands out an object just when the
 * API port, the control port and at least one recorder are known. WaitForCount, Count and Requests
 * then build JSON arguments and go through Command to that control port.
 */
#include "tools/raysharp-sim/sim_driver.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/folders.h"

namespace sim {

std::string RaysharpSim::ProgramPath() {
  return (platform::ExecutablePath().parent_path() / "raysharp-sim").string();
}

std::unique_ptr<RaysharpSim> RaysharpSim::Launch(const std::vector<std::string>& args,
                                                 const std::string& configJson,
                                                 std::string* error) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<RaysharpSim> sim(new RaysharpSim());
  // A thousand recorders take a while to bind on a busy machine.
  if (!sim->m_process.Start(ProgramPath(), args, configJson, "raysharp-sim ",
                            std::chrono::seconds(30), error)) {
    return nullptr;
  }
  std::istringstream lines(sim->m_process.ReadyOutput());
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 is a prefix test: the line has to begin with the word.
    if (line.rfind("recorder ", 0) == 0) sim->m_recorders.push_back(EndpointAfter(line, "api="));
    if (line.rfind("raysharp-sim ", 0) == 0) {
      sim->m_apiPort = EndpointAfter(line, "api=").port;
      sim->m_controlPort = EndpointAfter(line, "control=").port;
    }
  }
  // Port 0 stands for a port that was not found. Returning null here also destroys sim, and with
  // it the process just started.
  if (!sim->m_apiPort || !sim->m_controlPort || sim->m_recorders.empty()) {
    if (error) *error = "no ports in the ready output: '" + sim->m_process.ReadyOutput() + "'";
    return nullptr;
  }
  return sim;
}

RaysharpSim::~RaysharpSim() = default;

bool RaysharpSim::Command(std::string_view name, const Json::Value& args, Json::Value* reply) {
  return ControlCommand(m_controlPort, name, args, reply);
}

bool RaysharpSim::WaitForCount(std::string_view path, int count, double timeoutSeconds) {
  Json::Value args;
  args["path"] = std::string(path);
  args["count"] = count;
  args["timeout"] = timeoutSeconds;
  // False covers both a count not reached in time and a command that failed.
  return Command("wait", args);
}

int RaysharpSim::Count(std::string_view path) {
  Json::Value args;
  args["since"] = -1;
  Json::Value reply;
  if (!Command("stats", args, &reply)) return 0;
  // A counter the simulator does not list reads as 0, the same as a failed command above, so 0
  // alone does not prove that the simulator answered.
  return reply["counters"].get(std::string(path), 0).asInt();
}

Json::Value RaysharpSim::Requests(int since) {
  Json::Value args;
  args["since"] = since;
  Json::Value reply;
  if (!Command("stats", args, &reply)) return Json::arrayValue;
  return reply["requests"];
}

}  // namespace sim
