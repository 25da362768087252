#pragma once
// HealthMonitor: the bridge's once-a-second look at its links, on the main thread. It keeps the
// service manager's status line up to date (at most once a second, only when it changes),
// writes the debounced journal lines (health_journal.h), and sends the watchdog's "still
// alive" only while the main thread (which runs it), the work thread and every link thread
// make progress: a thread busy outside its waits for longer than half the watchdog period
// counts as hung, and then no ping goes out until it recovers.
//
// Threads: every member on the main thread. Reads the registry and the threads' progress
// without waiting for any of them. Does not own the registry, the notifier or the threads.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/health/health_journal.h"
#include "bridge/health/health_registry.h"
#include "bridge/health/health_summary.h"
#include "bridge/monitor/service_notifier.h"
#include "platform/thread_progress.h"

namespace monitor {

class HealthMonitor {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kDefaultDownPeriod{60};

  struct Settings {
    std::chrono::seconds downPeriod = kDefaultDownPeriod;  // the journal's debounce
    std::optional<std::chrono::microseconds> watchdog;   // none: no pings
  };

  // `otherThreads`: the bridge's threads besides the links' whose progress the watchdog needs
  // (the work thread), with their names for the trace line.
  HealthMonitor(health::HealthRegistry& registry, ServiceNotifier& notifier, Settings settings,
                std::vector<std::pair<std::string, const platform::ThreadProgress*>> otherThreads);

  // How often Tick must run: a second, or a quarter of the watchdog period when that is shorter.
  std::chrono::milliseconds TickPeriod() const;

  // The window is up and the service's state known.
  void Ready(Clock::time_point now);
  void Tick(Clock::time_point now);
  void Stopping();

  // The last count (for the tray), and the English summary line the status carries.
  const health::HealthCount& Count() const { return m_count; }
  const std::string& Summary() const { return m_summary; }

  // The name of a thread that is hung now ("Link L", "work thread"), or none.
  std::optional<std::string> HungThread(Clock::time_point now) const;

 private:
  void UpdateStatus(Clock::time_point now);
  void WriteJournal(Clock::time_point now);
  void Watchdog(Clock::time_point now);

  health::HealthRegistry& m_registry;
  ServiceNotifier& m_notifier;
  const Settings m_settings;
  const std::vector<std::pair<std::string, const platform::ThreadProgress*>> m_otherThreads;
  health::HealthJournal m_journal;

  health::HealthCount m_count;
  std::string m_summary;
  std::string m_sentStatus;
  std::optional<Clock::time_point> m_lastStatusAt;
  std::optional<Clock::time_point> m_lastPingAt;
  std::optional<std::string> m_hung;  // the hung thread already traced
};

// `[Health] DownSeconds`: a whole number of seconds from 1 up; nothing for anything else.
[[nodiscard]] std::optional<std::chrono::seconds> ParseDownSeconds(std::string_view text);

}  // namespace monitor
