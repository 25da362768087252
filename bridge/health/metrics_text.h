#pragma once
// The bridge's metrics in the Prometheus text exposition format (version 0.0.4): the build,
// each link's state (an "up" gauge and state-set gauges of both sides), its alarms and disks,
// its counters, and the process's pushes and duration histograms. Metric and label names are
// documented in README.md and stable.

#include <array>
#include <span>
#include <string>

#include "bridge/health/health_registry.h"
#include "bridge/health/process_metrics.h"

namespace health {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

std::string MetricsText(const BridgeHealth& health, const ProcessMetrics& process);

// The text is grouped by metric family, each family holding every link's samples. A link's
// share of it is kept per family, so that a renderer can keep the shares of links that did
// not change (MetricsRenderer).
enum class LinkFamily : uint8_t {
  kEnabled,
  kUp,
  kStationState,
  kRecorderState,
  kAlarmsActive,
  kDisks,
  kDisksFaulty,
  kLastAlarm,
  kSubscriptionExpiry,
  kForwarded,
  kRecorderFailures,
  kStationReconnects,
};
inline constexpr size_t kLinkFamilyCount = 12;

struct LinkMetrics {
  std::array<std::string, kLinkFamilyCount> families;  // by LinkFamily; empty: no sample
};

// The labels each of a link's samples starts with: link="L" and link="L",family="F".
struct LinkLabels {
  std::string link;
  std::string linkFamily;
};
LinkLabels LabelsOf(const LinkIdentity& identity);

void RenderLinkMetrics(const LinkHealthSnapshot& link, const LinkLabels& labels, LinkMetrics& out);

struct MetricsHead {
  std::string_view version;
  bool serviceOn = false;
  Moment startedAt{};
};

// The links' shares, family by family (each with its HELP and TYPE lines) in the given order.
std::string LinkSection(std::span<const LinkMetrics* const> links);

// The whole text: the bridge's series, the links' section, then the process's series.
std::string AssembleMetrics(const MetricsHead& head, std::string_view linkSection, const ProcessMetrics& process);

// A label value as the format writes it: backslash, double quote and line feed escaped, bytes
// that are not UTF-8 replaced by "?".
std::string LabelValue(std::string_view text);

}  // namespace health
