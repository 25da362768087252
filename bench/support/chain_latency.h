#pragma once
// What the chain benchmarks share: the station's status line that shows motion on channel 1
// (or none), and percentiles of the measured latencies.

#include <json/value.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

inline bool AlarmIs(const Json::Value& line, bool on) {
  if (line["type"].asString() != "status") return false;
  const Json::Value& alarm = line["alarm"];
  return on ? alarm.size() == 1 && alarm[0].asInt() == 1 : alarm.empty();
}

// The value at fraction p of the sorted values.
inline double Percentile(const std::vector<double>& sorted, double p) {
  size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace bench
