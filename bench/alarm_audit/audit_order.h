#pragma once
// The delivery audit's judgement of the order and the age of what the station shows, for one
// link's channel and kind: part of Compare (audit_compare.h), and the mask helpers both share.
//
// Pure functions.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/alarm_audit/audit_compare.h"

namespace audit {

inline uint64_t Bit(int channel) { return channel >= 1 && channel <= 64 ? uint64_t{1} << (channel - 1) : 0; }

inline bool Shows(const StationStatus& status, int channel, Kind kind) {
  return ((kind == Kind::kVideoLoss ? status.videoLoss : status.alarm) & Bit(channel)) != 0;
}

inline bool Within(const std::vector<Interval>& intervals, int64_t t) {
  return std::any_of(intervals.begin(), intervals.end(), [t](const Interval& i) { return t >= i.from && t < i.to; });
}

// Adds to figures the inversions, false changes and stale alarms of one channel and kind of
// link `index`, whose truth changes (no repeats, in time order) are `changes`; `excused` are the
// outage windows in which the station may lag.
void JudgeOrder(int index, const LinkInput& link, int channel, Kind kind, const std::vector<TruthEdge>& changes,
                const std::vector<Interval>& excused, const AuditSettings& s, AuditFigures& figures);

}  // namespace audit
