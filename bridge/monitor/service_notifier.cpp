/*
 * Passes notifications to systemd and reads the watchdog period it set.
 */
#include "bridge/monitor/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace monitor {

void SystemdNotifier::Notify(std::string_view assignment) {
  // sd_notify needs a terminating NUL, which a string_view does not promise.
  const std::string text(assignment);
  (void)sd_notify(0, text.c_str());
}

std::optional<std::chrono::microseconds> WatchdogPeriod() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace monitor
