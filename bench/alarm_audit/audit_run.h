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
#include "bench/alarm_audit/audit_record.h"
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
  RunRecord run;
};

std::optional<AuditResult> RunAudit(const AuditOptions& options, std::string* error);

// Judges again a run kept with AuditOptions::keep (its logs and record in `folder`).
std::optional<AuditResult> JudgeKeptRun(const std::filesystem::path& folder, const AuditSettings& settings,
                                        std::string* error);

}  // namespace audit
