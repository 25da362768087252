#pragma once
// MetricsRenderer: the metrics text of this moment, remade for the links whose records changed
// since the last scrape. A scrape every second of a thousand links that do nothing would
// otherwise format a megabyte of unchanged samples each time.
//
// A link's share is kept with what it was made from: its configured identity, its record (a
// link that starts again has a new one) and the record's change count; a tamper channel that
// leaves the list by time alone ends it too. The links' section of the text is kept whole
// while no share changed. Links no longer listed are forgotten.
//
// Threads: one thread at a time renders (the metrics endpoint's). Ownership: owns its kept
// shares; holds the records only weakly.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    bool made = false;
    LinkIdentity identity;
    LinkLabels labels;
    std::weak_ptr<const LinkHealth> record;  // expired or empty: the link did not run
    bool running = false;
    uint64_t changes = 0;
    std::optional<Moment> validUntil;
    LinkMetrics metrics;
  };

  bool StillHolds(const Kept& kept, const ListedLink& listed, Moment now) const;
  // The kept shares in the order of a listing whose names differ from the last one's.
  void Rearrange(const BridgeListing& listing);

  std::vector<Kept> m_kept;  // in the order of the last listing
  std::string m_section;     // LinkSection of m_kept, when m_sectionMade
  bool m_sectionMade = false;
  size_t m_lastRemade = 0;
};

}  // namespace health
