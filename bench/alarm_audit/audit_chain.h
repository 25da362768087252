#pragma once
// The processes of an audit run and what the chaos does to them: both recorder simulators
// (with their truth logs), the station stand-in (its log of every line) and a zelbridge process
// with one link per recorder. It follows the station's registrations as they come and records
// when the bridge went away and came back.
//
// Owned by the run's thread. The destructor ends every process still running and removes the
// run's folder (KeepLogs copies what it holds first).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/alarm_audit/audit_compare.h"
#include "bench/alarm_audit/audit_record.h"
#include "bench/alarm_audit/audit_run.h"
#include "bench/alarm_audit/chaos_schedule.h"
#include "bench/alarm_audit/station_timeline.h"
#include "bench/support/bridge_process.h"
#include "bench/support/listener_port.h"
#include "tools/raysharp-sim/sim_driver.h"
#include "tools/uniview-sim/sim_driver.h"
#include "tools/zel-station/station_process.h"

namespace audit {

class AuditChain {
 public:
  explicit AuditChain(const AuditOptions& options);
  ~AuditChain();
  AuditChain(const AuditChain&) = delete;
  AuditChain& operator=(const AuditChain&) = delete;

  // Simulators, station, bridge; the service started. False, with the reason, when one fails.
  bool Start(std::string* error);
  // Every link registered at the station, and every recorder has seen the bridge take its
  // alarms since its last outage and the bridge's last return; false at the deadline.
  bool WaitFlowing(std::chrono::milliseconds limit);

  bool StartAlarms();
  bool StopAlarms();
  // Ends every alarm; false when a simulator refused or its truth log is not whole.
  bool ClearAlarms();

  bool Perform(const ChaosStep& step, std::string* error);
  // A bridge that ended by itself is started again at once (as its service manager would), and
  // the end is kept for the report: "at S s, status N". False when it could not be started.
  bool RestartIfEnded(std::string* error);
  const std::vector<std::string>& BridgeEnds() const { return m_bridgeEnds; }
  // The bridge ends on its exit event, the station stops. The bridge's exit status (128 + the
  // signal when one ended it); nothing when it did not end.
  std::optional<int> Finish();

  // Adds to the record what the chain knows: the links, the bridge's absences and ends.
  void Complete(RunRecord& run);
  // The folder of the run's logs (removed with this object).
  const std::filesystem::path& Folder() const { return m_bridge.Root(); }
  // Copies the logs and writes the record into `folder`, for bench_alarm_audit --judge.
  bool KeepLogs(const std::filesystem::path& folder, const RunRecord& run, std::string* error) const;

 private:
  struct BridgeAway {
    int64_t from = 0;
    int64_t started = 0;
    int64_t raysharpBack = 0;
    int64_t univiewBack = 0;
    std::unique_ptr<benchsupport::AcceptWatch> listener;  // when the listener port was freed
    bool open = true;
  };

  int Links() const { return 2 * m_options.linksPerFamily; }
  std::vector<std::string> LinkNames() const;
  bool StartStation(uint16_t port);
  void Pump();
  bool BothSims(std::string_view command, const Json::Value& args, std::vector<Json::Value>* replies = nullptr);
  BridgeAway* OpenAbsence();

  AuditOptions m_options;
  benchsupport::BridgeProcess m_bridge;  // its folder holds every log of the run
  std::filesystem::path m_raysharpTruth, m_univiewTruth, m_stationLog;
  std::unique_ptr<sim::RaysharpSim> m_raysharp;
  std::unique_ptr<sim::UniviewSim> m_uniview;
  std::unique_ptr<station::StationProcess> m_station;
  uint16_t m_stationPort = 0;
  uint16_t m_listenerPort = 0;
  benchsupport::PortHolder m_portHolder;
  StationTimeline m_live;
  size_t m_fed = 0;  // lines of the running station given to m_live
  std::vector<BridgeAway> m_absences;
  std::vector<std::string> m_bridgeEnds;
  int64_t m_startedMs = 0;  // the service's first start
};

}  // namespace audit
