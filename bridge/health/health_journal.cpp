/*
 * Turns repeated observations of links into few journal lines. A state is created when a link is
 * first seen down, its clock runs while the link stays down, and only a spell that was warned
 * about gets a line when it ends. A last sweep closes the spells of links absent from the pass and
 * drops states with nothing left to remember.
 */
#include "bridge/health/health_journal.h"

#include "bridge/health/health_registry.h"
#include "bridge/health/status_report.h"

namespace health {

HealthJournal::HealthJournal(std::chrono::seconds period) : m_period(period) {}

std::vector<HealthJournal::Line> HealthJournal::Pass(Clock::time_point now, std::span<const Observation> links,
                                                     const Why& why) {
  ++m_pass;
  std::vector<Line> lines;
  for (const Observation& link : links) {
    std::string key = HealthKey(link.name);
    auto found = m_links.find(key);
    if (found == m_links.end()) {
      // A healthy link nobody needs to remember.
      if (!link.down) continue;
      found = m_links.emplace(std::move(key), State{}).first;
    }
    State& state = found->second;
    // The sweep below takes any other pass number to mean the link was not observed this time.
    state.seenInPass = m_pass;
    if (link.down) {
      if (!state.downSince) state.downSince = now;
      const bool longEnough = now - *state.downSince >= m_period;
      const bool spaced = !state.lastWarning || now - *state.lastWarning >= m_period;
      // One warning per spell: with a 60 s period and a link down from 0 s, the first pass at or
      // after 60 s warns and later ones stay silent.
      if (!state.warned && longEnough && spaced) {
        state.warned = true;
        state.lastWarning = now;
        const auto downFor = std::chrono::duration_cast<std::chrono::seconds>(now - *state.downSince);
        lines.push_back({platform::TraceLevel::kWarning, "[ZELBridge] Link " + std::string(link.name) +
                                                             ": down for " + DurationText(downFor) + ": " +
                                                             why(link.name)});
      }
      continue;
    }
    if (state.warned) {
      // downSince has a value here, because warned is set only after it and both are cleared
      // together.
      const auto downFor = std::chrono::duration_cast<std::chrono::seconds>(now - *state.downSince);
      lines.push_back({platform::TraceLevel::kInfo,
                       "[ZELBridge] Link " + std::string(link.name) + ": healthy again after " + DurationText(downFor) +
                           " down"});
    }
    state.warned = false;
    state.downSince.reset();
  }
  // Links no longer watched: their episode ends without a line; a recent warning still spaces
  // the next one.
  for (auto it = m_links.begin(); it != m_links.end();) {
    State& state = it->second;
    if (state.seenInPass != m_pass) {
      state.warned = false;
      state.downSince.reset();
    }
    const bool spacing = state.lastWarning && now - *state.lastWarning < m_period;
    if (!state.downSince && !state.warned && !spacing) {
      it = m_links.erase(it);
    } else {
      ++it;
    }
  }
  return lines;
}

}  // namespace health
