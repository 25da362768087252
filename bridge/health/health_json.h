#pragma once
// The status command's JSON: what the bridge answers on its control socket and what
// `zelbridge status --json` prints. Member names are documented in README.md and stable:
// new members may be added, none renamed or removed. Times are UTC in ISO 8601
// ("2025-03-01T12:00:05Z"), channel numbers count from 1, null stands for "none" or "unknown".

#include <string>
#include <string_view>
#include <vector>

#include "bridge/health/health_registry.h"

namespace health {

// The status answer: the snapshot, the one-line summary (empty: none) and the asked-for link
// names that name no link ("missing").
struct StatusDocument {
  BridgeHealth health;
  std::string summary;
  std::vector<std::string> missing;
};

std::string HealthJson(const StatusDocument& document);

// Reads a document HealthJson wrote; false when the text is not one (bounded: a few MiB of
// text and a shallow nesting, whatever the sender).
[[nodiscard]] bool ParseHealthJson(std::string_view text, StatusDocument& document);

// "2025-03-01T12:00:05Z"; and back (false for anything else).
std::string IsoTime(Moment moment);
[[nodiscard]] bool ParseIsoTime(std::string_view text, Moment& moment);

}  // namespace health
