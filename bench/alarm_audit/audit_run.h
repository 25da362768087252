#pragma once
// One run of the delivery audit: n recorders of each family (both simulators, with their truth
// logs), the station stand-in and a real zelbridge process with one link per recorder. Random
// alarms come and go while the chaos schedule runs; then every alarm is cleared, the chain is
// left quiet, and the station's log is compared with the truth.
//
// Runs on the caller's thread; every process it starts is ended before it returns.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/alarm_audit/audit_compare.h"
#include "bench/alarm_audit/chaos_schedule.h"

namespace audit {

struct AlarmSettings {
  double rate = 0.35;  // raises per second per recorder
  double shortShare = 0.4;
  double shortFrom = 0.2, shortTo = 4;
  double longFrom = 10, longTo = 30;
};

struct AuditOptions {
  int linksPerFamily = 100;
  int channels = 16;
  int64_t durationMs = 1200 * 1000;  // alarms and chaos
  int64_t quietMs = 20 * 1000;       // after the clear
  uint32_t seed = 1;
  bool shortSchedule = false;
  AlarmSettings alarms;
  AuditSettings settings;
  std::filesystem::path keep;  // copy the logs here (empty: they go with the run's folder)
};

struct AuditResult {
  AuditFigures figures;
  std::vector<std::string> linkNames;  // by link index: "raysharp 3 (127.0.0.5)"
  std::vector<std::string> chaos;      // each step done, with its time from the alarms' start
  int64_t alarmsFromMs = 0;            // wall clock: random alarms began
  int64_t quietFromMs = 0;
  double seconds = 0;              // the whole run
  bool flowingBeforeClear = true;  // every link took alarms again before the clear
  int bridgeExit = 0;              // the last bridge's exit status at its exit event
  std::vector<std::string> bridgeEnds;  // the bridge ended by itself (and was started again)
};

std::optional<AuditResult> RunAudit(const AuditOptions& options, std::string* error);

}  // namespace audit
