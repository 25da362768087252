#pragma once
// Starts the recorder simulator (build/bin/raysharp-sim) as a child process and drives it
// through its control port. For tests, benchmarks and the demo tools. One process may serve
// many recorders ({"--recorders", "N"}), each on its own loopback address; commands concern
// recorder 0 unless args name another by "recorder" (index, address or "all").
//
// Threads: one owner; Command may be called from several threads at once (each call is one
// HTTP request). The destructor ends the process and waits for it.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim-support/sim_process.h"

namespace sim {

class RaysharpSim {
 public:
  using Recorder = SimEndpoint;

  // args: extra command-line options; configJson: the device document set (empty: defaults).
  // Null (with the reason in error) when the simulator cannot be started within 10 s.
  [[nodiscard]] static std::unique_ptr<RaysharpSim> Launch(const std::vector<std::string>& args,
                                                           const std::string& configJson, std::string* error);
  ~RaysharpSim();
  RaysharpSim(const RaysharpSim&) = delete;
  RaysharpSim& operator=(const RaysharpSim&) = delete;

  // Recorder 0's port.
  uint16_t ApiPort() const { return m_apiPort; }
  const std::vector<Recorder>& Recorders() const { return m_recorders; }
  uint16_t ControlPort() const { return m_controlPort; }
  pid_t Pid() const { return m_process.Pid(); }

  // Runs a control command; true when the simulator answered {"ok": true}.
  [[nodiscard]] bool Command(std::string_view name, const Json::Value& args = Json::objectValue,
                             Json::Value* reply = nullptr);

  // Waits until the simulator has received `count` requests to `path` (or counted the
  // pseudo-path "login-ok" / "login-failed"); false at the deadline.
  [[nodiscard]] bool WaitForCount(std::string_view path, int count, double timeoutSeconds);

  // Requests received so far under one counter (0 when unknown).
  int Count(std::string_view path);

  // The simulator's log of API requests from index `since` on.
  Json::Value Requests(int since = 0);

  // The simulator's program file next to the running executable.
  static std::string ProgramPath();

 private:
  RaysharpSim() = default;

  SimProcess m_process;
  uint16_t m_apiPort = 0;
  uint16_t m_controlPort = 0;
  std::vector<Recorder> m_recorders;
};

}  // namespace sim
