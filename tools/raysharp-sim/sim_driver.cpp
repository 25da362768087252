#include "tools/raysharp-sim/sim_driver.h"

#include <chrono>
#include <cstdlib>

#include "platform/folders.h"

namespace sim {
namespace {

uint16_t PortAfter(const std::string& line, const std::string& key) {
  size_t at = line.find(key);
  if (at == std::string::npos) return 0;
  size_t colon = line.find(':', at + key.size());
  if (colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
}

}  // namespace

std::string RaysharpSim::ProgramPath() {
  return (platform::ExecutablePath().parent_path() / "raysharp-sim").string();
}

std::unique_ptr<RaysharpSim> RaysharpSim::Launch(const std::vector<std::string>& args,
                                                 const std::string& configJson,
                                                 std::string* error) {
  std::unique_ptr<RaysharpSim> sim(new RaysharpSim());
  if (!sim->m_process.Start(ProgramPath(), args, configJson, "raysharp-sim ",
                            std::chrono::seconds(10), error)) {
    return nullptr;
  }
  const std::string& line = sim->m_process.ReadyOutput();
  sim->m_apiPort = PortAfter(line, "api=");
  sim->m_controlPort = PortAfter(line, "control=");
  if (!sim->m_apiPort || !sim->m_controlPort) {
    if (error) *error = "no ports in the ready line: '" + line + "'";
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
  return Command("wait", args);
}

int RaysharpSim::Count(std::string_view path) {
  Json::Value args;
  args["since"] = -1;
  Json::Value reply;
  if (!Command("stats", args, &reply)) return 0;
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
