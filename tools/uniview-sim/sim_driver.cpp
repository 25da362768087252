/*
 * Launches the simulator through SimProcess, learns its addresses from the ready output and wraps
 * its control commands in typed calls. Launch must find a control port and at least one recorder,
 * since the other methods send their requests to that port. Count, Requests, Pushes and
 * Subscriptions each fetch fresh statistics through Stats and pick one part out, so nothing is
 * cached between calls.
 */
#include "tools/uniview-sim/sim_driver.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/folders.h"

namespace sim {

// The simulator is expected in the same folder as the running executable, whatever the working
// directory is.
std::string UniviewSim::ProgramPath() {
  return (platform::ExecutablePath().parent_path() / "uniview-sim").string();
}

std::unique_ptr<UniviewSim> UniviewSim::Launch(const std::vector<std::string>& args,
                                               const std::string& configJson,
                                               std::string* error) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<UniviewSim> sim(new UniviewSim());
  // A thousand recorders take a while to bind.
  if (!sim->m_process.Start(ProgramPath(), args, configJson, "uniview-sim control=",
                            std::chrono::seconds(30), error)) {
    return nullptr;
  }
  std::istringstream lines(sim->m_process.ReadyOutput());
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 tests for a prefix. Recorders are kept in the order of their lines.
    if (line.rfind("recorder ", 0) == 0) sim->m_recorders.push_back(EndpointAfter(line, "api="));
    if (line.rfind("uniview-sim ", 0) == 0) sim->m_controlPort = EndpointAfter(line, "control=").port;
  }
  // Port 0 means that no control address was found. Returning null destroys sim, which also ends
  // the child.
  if (!sim->m_controlPort || sim->m_recorders.empty()) {
    if (error) *error = "no addresses in the ready output: '" + sim->m_process.ReadyOutput() + "'";
    return nullptr;
  }
  return sim;
}

UniviewSim::~UniviewSim() = default;

bool UniviewSim::Command(std::string_view name, const Json::Value& args, Json::Value* reply) {
  return ControlCommand(m_controlPort, name, args, reply);
}

bool UniviewSim::WaitForCount(int index, std::string_view counter, int count,
                              double timeoutSeconds) {
  Json::Value args;
  args["recorder"] = index;
  args["counter"] = std::string(counter);
  args["count"] = count;
  // The simulator does the waiting; ControlCommand reads the same value to lengthen its HTTP
  // timeout.
  args["timeout"] = timeoutSeconds;
  return Command("wait", args);
}

Json::Value UniviewSim::Stats(int index) {
  Json::Value args;
  args["recorder"] = index;
  Json::Value reply;
  // A failed command looks like a recorder without data: Count then gives 0, the lists are empty
  // and Subscriptions is null.
  if (!Command("stats", args, &reply)) return Json::objectValue;
  return reply;
}

int UniviewSim::Count(int index, std::string_view counter) {
  Json::Value counters = Stats(index)["counters"];
  return counters.isObject() ? counters.get(std::string(counter), 0).asInt() : 0;
}

std::vector<Json::Value> UniviewSim::Requests(int index, bool authorizedOnly) {
  std::vector<Json::Value> requests;
  // The reply needs a name: looping over Stats(index)["requests"] directly would leave a reference
  // into a destroyed temporary.
  Json::Value stats = Stats(index);
  for (const Json::Value& r : stats["requests"]) {
    if (!authorizedOnly || r["auth"].asString() == "ok") requests.push_back(r);
  }
  return requests;
}

std::vector<Json::Value> UniviewSim::Pushes(int index) {
  std::vector<Json::Value> pushes;
  Json::Value stats = Stats(index);
  for (const Json::Value& p : stats["pushes"]) pushes.push_back(p);
  return pushes;
}

Json::Value UniviewSim::Subscriptions(int index) { return Stats(index)["subscriptions"]; }

int UniviewSim::Push(int index, std::string_view type, int source) {
  Json::Value args;
  args["recorder"] = index;
  args["type"] = std::string(type);
  // A negative source is left out of the command altogether.
  if (source >= 0) args["source"] = source;
  Json::Value reply;
  if (!Command("push", args, &reply)) return -1;
  return reply["subscribers"].asInt();
}

}  // namespace sim
