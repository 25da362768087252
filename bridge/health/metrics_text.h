#pragma once
// The bridge's metrics in the Prometheus text exposition format (version 0.0.4): the build,
// each link's state (an "up" gauge and state-set gauges of both sides), its alarms and disks,
// its counters, and the process's pushes and duration histograms. Metric and label names are
// documented in README.md and stable.

#include <string>

#include "bridge/health/health_registry.h"
#include "bridge/health/process_metrics.h"

namespace health {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

std::string MetricsText(const BridgeHealth& health, const ProcessMetrics& process);

// A label value as the format writes it: backslash, double quote and line feed escaped, bytes
// that are not UTF-8 replaced by "?".
std::string LabelValue(std::string_view text);

}  // namespace health
