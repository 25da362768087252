#pragma once
// What `zelbridge status` prints for people, and its exit status, which lets the command serve
// as a check of a monitoring system: 0 every enabled link healthy (registered at the station,
// recorder up; also when no link is enabled), 1 some enabled link not healthy, 2 none healthy,
// 3 no bridge answers (or the command could not ask).

#include <string>

#include "bridge/health/health_registry.h"

namespace health {

enum : int {
  kStatusAllHealthy = 0,
  kStatusSomeUnhealthy = 1,
  kStatusNoneHealthy = 2,
  kStatusUnknown = 3,
};

// Over the enabled links of the snapshot.
int StatusExitCode(const BridgeHealth& health);

// A table of the links, then a line per failure, subscription or fault beneath its link.
// Times are local; the "for ..." durations count to the moment the snapshot was taken.
std::string StatusTable(const BridgeHealth& health, const std::string& summary);

// "3 s", "4 min 05 s", "2 h 03 min", "3 d 4 h".
std::string DurationText(std::chrono::seconds duration);

}  // namespace health
