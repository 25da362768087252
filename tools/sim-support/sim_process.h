#pragma once
// What the recorder simulators' C++ drivers share: starting a simulator as a child process and
// reading its ready output, and sending a command to its control port.
//
// Threads: a SimProcess belongs to one owner; ControlCommand may run on several threads at
// once (each call has its own libcurl handle).

#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Where a simulated recorder listens.
struct SimEndpoint {
  std::string address;  // 127.0.0.x
  uint16_t port = 0;
};

// The "host:port" after `key` in a line of a simulator's ready output; port 0 when it is not
// there.
SimEndpoint EndpointAfter(const std::string& line, std::string_view key);

// A started simulator. The destructor ends it (SIGTERM), waits for it and removes its
// device file.
class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts `program` with `args`, after "--config FILE" holding configJson when that is not
  // empty, and collects its standard output until a whole line containing `readyMarker` has
  // come. False, with the reason in error, when it cannot be started or is not ready in time.
  [[nodiscard]] bool Start(const std::string& program, const std::vector<std::string>& args,
                           const std::string& configJson, std::string_view readyMarker,
                           std::chrono::milliseconds timeout, std::string* error);

  // Standard output up to and including the ready line.
  const std::string& ReadyOutput() const { return m_output; }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::string m_configFile;
  std::string m_output;
};

// POSTs args as JSON to http://127.0.0.1:port/control/NAME; true when the answer is a JSON
// object with "ok" true. The reply object is returned whatever "ok" says. "timeout" in args
// (seconds) lengthens the wait for the answer.
[[nodiscard]] bool ControlCommand(uint16_t port, std::string_view name, const Json::Value& args,
                                  Json::Value* reply);

}  // namespace sim
