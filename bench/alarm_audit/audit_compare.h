#pragma once
// The delivery audit's verdict: what the recorders did (the simulators' truth logs) against what
// the station saw (its status blocks and events per link), given the outages the run caused.
//
// Pure: no clock, no files, no threads. Every time is wall-clock milliseconds, the clock both
// the simulators and the station stand-in stamp their lines with.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace audit {

enum class Kind : uint8_t { kMotion, kVideoLoss, kTamper };
const char* KindName(Kind kind);

// [from, to)
struct Interval {
  int64_t from = 0;
  int64_t to = 0;
};

// One line of a truth log: a channel's alarm of one kind went on or off.
struct TruthEdge {
  int64_t ms = 0;
  int channel = 0;  // 1-based, as the station numbers it
  Kind kind = Kind::kMotion;
  bool on = false;
};

// A status block as the station received it; bit c-1 stands for channel c.
struct StationStatus {
  int64_t ms = 0;
  uint64_t alarm = 0;
  uint64_t videoLoss = 0;
};

struct StationTamper {
  int64_t ms = 0;
  int channel = 0;
};

// The bridge stopped taking this link's alarms at `from` (killed, service stopped) and could
// take them again from `back` (started again; for a recorder that pushes, its listener port
// free again). Alarms flow again once the recorder and the station see the link back, and the
// listener took connections, when that was in question.
struct BridgeOutage {
  int64_t from = 0;
  int64_t started = 0;  // the new bridge (or service) started: it knows only what it reads anew
  int64_t back = 0;
  int64_t listenerBack = 0;  // 0: not in question; kListenerNeverBack: it never took connections
};
inline constexpr int64_t kListenerNeverBack = INT64_MAX;

struct LinkInput {
  std::string name;
  // The recorder's side, from its truth log, in time order.
  std::vector<TruthEdge> edges;
  std::vector<Interval> recorderDown;  // to = the run's end when it never came back
  std::vector<int64_t> ready;          // the recorder saw the bridge take its alarms again
  // The station's side, in time order.
  std::vector<Interval> registered;
  std::vector<StationStatus> statuses;
  std::vector<StationTamper> tampers;
  std::vector<BridgeOutage> bridgeOutages;
};

struct AuditSettings {
  int64_t minLastingMs = 10000;      // shorter alarms are not judged for loss
  int64_t edgeMs = 1000;             // an alarm that began this close before an outage counts with it
  int64_t lateMs = 5000;             // a block this long after the alarm ended still shows it
  int64_t recoveryTargetMs = 30000;  // an outage excuses alarms at most this long after the return
  int64_t toleranceMs = 5;           // the two processes' rounding of the same clock
};

struct AuditInput {
  std::vector<LinkInput> links;
  int64_t quietFromMs = 0;  // every alarm was cleared; the station must show that from here
  int64_t endMs = 0;
  AuditSettings settings;
};

struct Finding {
  int link = 0;
  int channel = 0;
  Kind kind = Kind::kMotion;
  int64_t fromMs = 0;
  int64_t toMs = 0;
};

struct Recovery {
  int link = 0;
  bool recorder = false;  // a recorder came back (else the bridge)
  int64_t backMs = 0;
  std::optional<int64_t> flowingMs;  // none: alarms never flowed again before the end
};

// Counts of the alarms that began in an outage, and how many of them never reached the station.
struct Apart {
  int count = 0;
  int neverShown = 0;
};

struct AuditFigures {
  int alarms = 0;       // raised (on, then off)
  int transitions = 0;  // every change of state in the truth logs
  int shortAlarms = 0;  // below the lasting threshold, not judged
  int judged = 0;
  std::vector<Finding> lost;
  Apart inBridgeOutage, inRecorderOutage, insideStationGap;
  std::vector<Finding> stuck;         // channel and kind still shown at the end
  std::vector<Finding> inversions;    // went back to a state the truth had left
  std::vector<Finding> staleAlarms;   // an alarm still shown long after it ended (from: its end)
  std::vector<Finding> falseChanges;  // showed a state the truth never had there (phantom, early clear)
  std::vector<int> silentLinks;       // no status block after the quiet period began
  std::vector<Recovery> recoveries;
};

AuditFigures Compare(const AuditInput& input);

// The longest recovery of one cause (unrecovered ones first), if any happened.
std::optional<Recovery> WorstRecovery(const AuditFigures& figures, bool recorder);

}  // namespace audit
