#pragma once
// The service manager's side of the bridge's life: readiness, a status line, the stop, and the
// watchdog's "still alive", through sd_notify. Without NOTIFY_SOCKET (not started by the
// service manager as Type=notify) every call does nothing.

#include <chrono>
#include <optional>
#include <string_view>

namespace monitor {

class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  // One notification ("READY=1", "STATUS=...", "STOPPING=1", "WATCHDOG=1").
  virtual void Notify(std::string_view assignment) = 0;
};

// sd_notify.
class SystemdNotifier final : public ServiceNotifier {
 public:
  void Notify(std::string_view assignment) override;
};

// The watchdog period the service manager asked for (WatchdogSec=, passed as WATCHDOG_USEC
// for this process), or none.
std::optional<std::chrono::microseconds> WatchdogPeriod();

}  // namespace monitor
