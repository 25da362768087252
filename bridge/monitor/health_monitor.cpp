/*
 * Compares the registry's health with what was last reported and passes on the differences. Ready
 * sends the first status line and sets the state that later ticks compare against; a Tick then
 * refreshes the status, feeds the journal and handles the watchdog ping, in that order. The ping
 * depends on HungThread, which holds each thread's busy time against half the watchdog period;
 * without a watchdog setting both do nothing.
 */
#include "bridge/monitor/health_monitor.h"

#include <algorithm>
#include <charconv>

#include "bridge/health/status_report.h"
#include "platform/trace.h"

namespace monitor {

namespace {

constexpr auto kStatusSpacing = std::chrono::seconds(1);

// What is down and why, for the journal's warning.
std::string WhyDown(const health::LinkHealthSnapshot& link) {
  std::string why;
  if (link.station != health::StationState::kRegistered) {
    why = "station " + std::string(health::StateName(link.station));
    // A station that is logged in but not yet registered is named without its error words.
    if (!link.stationError.words.empty() && link.station != health::StationState::kLoggedIn)
      why += " (" + link.stationError.words + ")";
  }
  if (link.recorder != health::RecorderState::kUp) {
    if (!why.empty()) why += ", ";
    why += "recorder " + std::string(health::StateName(link.recorder));
    if (!link.recorderError.words.empty() && link.recorder == health::RecorderState::kBackingOff)
      why += " (" + link.recorderError.words + ")";
  }
  // Runs over the whole text, so underscores inside the error words become spaces too.
  std::replace(why.begin(), why.end(), '_', ' ');
  return why;
}

}  // namespace

std::optional<std::chrono::seconds> ParseDownSeconds(std::string_view text) {
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end check refuses trailing text and ec refuses overflow: "90" gives 90 seconds, while
  // "90s", " 90", "+90" and "0" give nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 1) return std::nullopt;
  return std::chrono::seconds(seconds);
}

HealthMonitor::HealthMonitor(health::HealthRegistry& registry, ServiceNotifier& notifier, Settings settings,
                             std::vector<std::pair<std::string, const platform::ThreadProgress*>> otherThreads)
    : m_registry(registry),
      m_notifier(notifier),
      m_settings(settings),
      m_otherThreads(std::move(otherThreads)),
      m_journal(settings.downPeriod) {}

// A watchdog of 30 s leaves the period at 1000 ms, one of 2 s gives 500 ms, and one of 20 ms would
// give 5 ms but is raised to 10.
std::chrono::milliseconds HealthMonitor::TickPeriod() const {
  std::chrono::milliseconds period(1000);
  if (m_settings.watchdog) {
    period = std::min(period, std::chrono::duration_cast<std::chrono::milliseconds>(*m_settings.watchdog / 4));
  }
  return std::max(period, std::chrono::milliseconds(10));
}

void HealthMonitor::Ready(Clock::time_point now) {
  m_count = m_registry.Count();
  m_summary = health::SummaryLine(m_count, health::EnglishHealthTexts());
  // Recorded as sent, so the first tick does not repeat an unchanged line.
  m_sentStatus = m_summary;
  m_lastStatusAt = now;
  m_notifier.Notify("READY=1\nSTATUS=" + m_summary);
  Watchdog(now);
}

void HealthMonitor::Tick(Clock::time_point now) {
  UpdateStatus(now);
  WriteJournal(now);
  Watchdog(now);
}

void HealthMonitor::Stopping() { m_notifier.Notify("STOPPING=1"); }

void HealthMonitor::UpdateStatus(Clock::time_point now) {
  m_count = m_registry.Count();
  m_summary = health::SummaryLine(m_count, health::EnglishHealthTexts());
  // Compared with the last text sent, not the last one built: a change that reverts before it
  // could go out sends nothing.
  if (m_summary == m_sentStatus) return;
  // A change within the second goes out with the next tick after it.
  if (m_lastStatusAt && now - *m_lastStatusAt < kStatusSpacing) return;
  m_sentStatus = m_summary;
  m_lastStatusAt = now;
  m_notifier.Notify("STATUS=" + m_summary);
}

void HealthMonitor::WriteJournal(Clock::time_point now) {
  std::vector<std::shared_ptr<health::LinkHealth>> running;
  // With the service off the list stays empty, but the journal still gets its pass.
  if (m_registry.ServiceOn()) running = m_registry.Running();
  std::vector<health::HealthJournal::Observation> links;
  links.reserve(running.size());
  for (const auto& record : running) {
    if (!record->Identity().enabled) continue;
    const bool down = health::LevelOf(record->Station(), record->Recorder()) != health::HealthLevel::kHealthy;
    links.push_back({record->Identity().name, down});
  }
  // Looks the link up by name among the records held by this call and takes the snapshot only when
  // asked; an unknown name gives an empty reason.
  const auto why = [&](std::string_view name) {
    for (const auto& record : running) {
      if (record->Identity().name == name) return WhyDown(record->Snapshot());
    }
    return std::string();
  };
  for (const health::HealthJournal::Line& line : m_journal.Pass(now, links, why)) {
    platform::OutputDebugString(line.text, line.level);
  }
}

// Returns the first thread found over the limit, the other threads before the links, so several
// hung at once show up one after another.
std::optional<std::string> HealthMonitor::HungThread(Clock::time_point now) const {
  if (!m_settings.watchdog) return std::nullopt;
  const auto limit = *m_settings.watchdog / 2;
  for (const auto& [name, progress] : m_otherThreads) {
    if (progress->BusyFor(now) > limit) return name;
  }
  for (const auto& record : m_registry.Running()) {
    if (record->LinkThread().BusyFor(now) > limit) return "Link " + record->Identity().name;
  }
  return std::nullopt;
}

void HealthMonitor::Watchdog(Clock::time_point now) {
  if (!m_settings.watchdog) return;
  if (std::optional<std::string> hung = HungThread(now)) {
    // One trace for each hung thread in turn: the same name on later ticks stays silent, a
    // different one is traced anew.
    if (m_hung != hung) {
      m_hung = hung;
      platform::TraceF(platform::TraceLevel::kError,
                       "[ZELBridge] %s has made no progress for more than %lld ms; the service manager's watchdog is "
                       "no longer told that the bridge is alive.",
                       hung->c_str(),
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(*m_settings.watchdog / 2).count()));
    }
    // Leaving here keeps m_lastPingAt as it was, so after a hang longer than half the period the
    // first good tick pings at once.
    return;
  }
  if (m_hung) {
    platform::TraceF(platform::TraceLevel::kNotice, "[ZELBridge] %s makes progress again.", m_hung->c_str());
    m_hung.reset();
  }
  // Pings go out about twice per period: with a watchdog of 2 s, ticks come every 500 ms and
  // roughly every second one pings.
  if (m_lastPingAt && now - *m_lastPingAt < *m_settings.watchdog / 2) return;
  m_lastPingAt = now;
  m_notifier.Notify("WATCHDOG=1");
}

}  // namespace monitor
