#pragma once
// MetricsRenderer: the metrics text of this moment, remade for the links whose records changed
// since the last scrape. A scrape every second of a thousand links that do nothing would
// otherwise format a megabyte of unchanged samples each time.
//
// A link's share is kept with what it was made from: its configured identity, its record (a
// link that starts again has a new one) and the record's change count; a tamper channel that
// leaves the list by time alone ends it too. Links no longer listed are forgotten.
//
// Threads: one thread at a time renders (the metrics endpoint's). Ownership: owns its kept
// shares; holds the records only weakly.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "bridge/health/health_registry.h"
#include "bridge/health/metrics_text.h"
#include "bridge/health/process_metrics.h"

namespace health {

class MetricsRenderer {
 public:
  std::string Render(const BridgeListing& listing, const ProcessMetrics& process);

  // How many links' shares the last Render made anew.
  size_t LastRemade() const { return m_lastRemade; }

 private:
  struct Kept {
    LinkIdentity identity;
    LinkLabels labels;
    std::weak_ptr<const LinkHealth> record;  // expired or empty: the link did not run
    bool running = false;
    uint64_t changes = 0;
    std::optional<Moment> validUntil;
    LinkMetrics metrics;
    uint64_t seen = 0;  // the render that last listed it
  };

  bool StillHolds(const Kept& kept, const ListedLink& listed, Moment now) const;

  std::unordered_map<std::string, Kept> m_kept;  // by the configured name
  uint64_t m_renders = 0;
  size_t m_lastRemade = 0;
};

}  // namespace health
