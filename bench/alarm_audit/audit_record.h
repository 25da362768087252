#pragma once
// What a run of the delivery audit did besides its logs, so that a kept run can be judged again
// (bench_alarm_audit --judge DIR): the links, when the alarms began and the quiet period, the
// chaos done, and when the bridge was away. A run's folder holds the two truth logs, the
// station's log and this record.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/alarm_audit/audit_compare.h"
#include "bench/alarm_audit/chaos_schedule.h"

namespace audit {

inline constexpr char kRaysharpTruthFile[] = "truth-raysharp.jsonl";
inline constexpr char kUniviewTruthFile[] = "truth-uniview.jsonl";
inline constexpr char kStationLogFile[] = "station.jsonl";
inline constexpr char kRunRecordFile[] = "run.json";

// The station login of a link: "audit-r003", "audit-u000"; and the link of each login, for
// n links of each family (Raysharp ones first).
std::string LoginId(Family family, int index);
std::map<std::string, int> LinkOfLogin(int perFamily);

// The bridge went away at `from`; a new one started at `started`; each family's links could take
// alarms again from their `back`; the listener took connections again at `listenerBack` (0: not
// in question; kListenerNeverBack: never).
struct BridgeAbsence {
  int64_t from = 0;
  int64_t started = 0;
  int64_t raysharpBack = 0;
  int64_t univiewBack = 0;
  int64_t listenerBack = 0;
};

struct RunRecord {
  int linksPerFamily = 0;  // links 0..n-1 lead to Raysharp recorders 0..n-1, the rest to Uniview ones
  int channels = 0;
  uint32_t seed = 0;
  int64_t alarmsFromMs = 0;
  int64_t quietFromMs = 0;
  int64_t endMs = 0;
  std::vector<std::string> linkNames;
  std::vector<std::string> chaos;  // each step done, with its time from the alarms' start
  std::vector<BridgeAbsence> absences;
  bool flowingBeforeClear = true;       // every link took alarms again before the clear
  int bridgeExit = 0;                   // the last bridge's exit status at its exit event
  std::vector<std::string> bridgeEnds;  // the bridge ended by itself (and was started again)
  double seconds = 0;                   // the whole run
};

bool WriteRunRecord(const std::filesystem::path& file, const RunRecord& record, std::string* error);
std::optional<RunRecord> ReadRunRecord(const std::filesystem::path& file, std::string* error);

// What both truth logs in `folder` say, into links (n of each family, Raysharp ones first).
bool ReadTruthLogs(const std::filesystem::path& folder, int perFamily, int64_t endMs, std::vector<LinkInput>& links,
                   std::string* error);

// The comparison's input from a run's folder and its record; what is still open at the end is
// closed at record.endMs.
std::optional<AuditInput> ReadRun(const std::filesystem::path& folder, const RunRecord& record,
                                  const AuditSettings& settings, std::string* error);

}  // namespace audit
