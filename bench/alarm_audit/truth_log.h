#pragma once
// Reads a recorder simulator's truth log (tools/sim-support/sim_truth.py) into the audit's
// links: alarm transitions, the recorder's outages ("down" to "up") and the marks of the bridge
// taking its alarms again (a new event reader, the first event check after an outage, a new
// subscription).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/alarm_audit/audit_compare.h"

namespace audit {

struct TruthRead {
  size_t lines = 0;
  size_t skipped = 0;  // not JSON, or a recorder that is not audited
};

// Adds what the log says to links[linkOf(recorder index)]; a recorder whose link is negative or
// out of range is skipped. An outage still open at the end lasts until endMs.
bool ReadTruthLog(const std::filesystem::path& file, const std::function<int(int recorder)>& linkOf, int64_t endMs,
                  std::vector<LinkInput>& links, TruthRead* read, std::string* error);

}  // namespace audit
