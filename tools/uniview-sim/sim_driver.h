#pragma once
// Starts the Uniview-family recorder simulator (build/bin/uniview-sim) as a child process and
// drives it through its control port. For tests, benchmarks and the demo tools.
//
// Threads: one owner; Command may be called from several threads at once (each call is one
// HTTP request on its own handle). The destructor ends the process and waits for it.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim-support/sim_process.h"

namespace sim {

class UniviewSim {
 public:
  using Recorder = SimEndpoint;

  // args: extra command-line options (e.g. {"--recorders", "3"}); configJson: the device
  // document set (empty: defaults). Null, with the reason in error, when the simulator cannot
  // be started within 10 s.
  [[nodiscard]] static std::unique_ptr<UniviewSim> Launch(const std::vector<std::string>& args,
                                                          const std::string& configJson, std::string* error);
  ~UniviewSim();
  UniviewSim(const UniviewSim&) = delete;
  UniviewSim& operator=(const UniviewSim&) = delete;

  const std::vector<Recorder>& Recorders() const { return m_recorders; }
  uint16_t ControlPort() const { return m_controlPort; }
  pid_t Pid() const { return m_process.Pid(); }

  // Runs a control command; true when the simulator answered {"ok": true}. Commands that
  // concern one recorder take "recorder" (index, address or "all"; default 0) in args.
  [[nodiscard]] bool Command(std::string_view name, const Json::Value& args = Json::objectValue,
                             Json::Value* reply = nullptr);

  // Waits until the counter of recorder `index` reaches `count`; false at the deadline.
  [[nodiscard]] bool WaitForCount(int index, std::string_view counter, int count, double timeoutSeconds);
  int Count(int index, std::string_view counter);

  // The recorder's requests (those that passed authentication when authorizedOnly) and the
  // pushes it sent, from the start.
  std::vector<Json::Value> Requests(int index, bool authorizedOnly = true);
  std::vector<Json::Value> Pushes(int index);
  // Its live subscriptions.
  Json::Value Subscriptions(int index);

  // Raises an alarm of `type` with this source (AlarmSrcID; negative: none) at recorder
  // `index`; the number of subscribers it was pushed to, -1 on failure.
  [[nodiscard]] int Push(int index, std::string_view type, int source = -1);

  static std::string ProgramPath();

 private:
  UniviewSim() = default;
  Json::Value Stats(int index);

  SimProcess m_process;
  uint16_t m_controlPort = 0;
  std::vector<Recorder> m_recorders;
};

}  // namespace sim
