#include "bench/alarm_audit/audit_order.h"

namespace audit {
namespace {

// The index of the first (or the last) change of `state` in changes[lo..] at or before t; -1 for
// none.
int FirstChange(const std::vector<TruthEdge>& changes, int lo, bool state, int64_t t) {
  for (int i = std::max(lo, 0); i < static_cast<int>(changes.size()) && changes[static_cast<size_t>(i)].ms <= t; ++i) {
    if (changes[static_cast<size_t>(i)].on == state) return i;
  }
  return -1;
}
int LastChange(const std::vector<TruthEdge>& changes, int lo, bool state, int64_t t) {
  int found = -1;
  for (int i = std::max(lo, 0); i < static_cast<int>(changes.size()) && changes[static_cast<size_t>(i)].ms <= t; ++i) {
    if (changes[static_cast<size_t>(i)].on == state) found = i;
  }
  return found;
}

// The index of the newest change at or before t, whatever its state; -1 for none.
int LatestChange(const std::vector<TruthEdge>& changes, int64_t t) {
  auto after = std::upper_bound(changes.begin(), changes.end(), t,
                                [](int64_t ms, const TruthEdge& edge) { return ms < edge.ms; });
  return static_cast<int>(after - changes.begin()) - 1;
}

}  // namespace

// Walks the station's states of one channel and kind against the truth's changes.
//
// Order: the states the station takes must follow the truth's changes in their order, though
// late and with some skipped (merged, or replayed after a gap): each is matched to the first
// truth change to it after the one matched before. One that only an older change explains is an
// inversion, one that nothing explains a false change; one that is the truth's state of the
// moment is the station catching up. A new bridge (after an outage) starts from what it can
// know: its first block is matched to the newest change to what it shows, unless it shows an
// alarm the truth never had.
//
// Staleness: a block that still shows an alarm which ended `minLastingMs` or more before (an off
// lost, or overtaken by its on) counts once per ended alarm, unless the chain was in an outage;
// an end during an outage counts from when alarms flowed again.
void JudgeOrder(int index, const LinkInput& link, int channel, Kind kind, const std::vector<TruthEdge>& changes,
                const std::vector<Interval>& excused, const AuditSettings& s, AuditFigures& figures) {
  std::vector<int64_t> restarts;
  for (const BridgeOutage& outage : link.bridgeOutages) restarts.push_back(outage.started);
  size_t nextRestart = 0;
  bool baseline = true;
  bool shown = false;
  int matched = -1;
  int staleReported = -1;
  for (const StationStatus& status : link.statuses) {
    while (nextRestart < restarts.size() && restarts[nextRestart] <= status.ms) {
      baseline = true;
      ++nextRestart;
    }
    const bool state = Shows(status, channel, kind);
    const int64_t t = status.ms + s.toleranceMs;
    const int latest = LatestChange(changes, t);
    const bool truthNow = latest >= 0 && changes[static_cast<size_t>(latest)].on;
    const Finding finding{index, channel, kind, status.ms, status.ms};
    if (state && latest >= 0 && !truthNow && latest != staleReported && !Within(excused, status.ms)) {
      const int64_t ended = changes[static_cast<size_t>(latest)].ms;
      // An end during an outage can only be learnt once alarms flow again.
      int64_t learnable = ended;
      for (const Interval& window : excused) {
        if (ended >= window.from && ended < window.to) learnable = std::max(learnable, window.to);
      }
      if (status.ms - learnable >= s.minLastingMs) {
        figures.staleAlarms.push_back({index, channel, kind, ended, status.ms});
        staleReported = latest;
      }
    }
    if (baseline) {
      baseline = false;
      shown = state;
      matched = LastChange(changes, 0, state, t);
      if (state && matched < 0) {
        figures.falseChanges.push_back(finding);
        matched = latest;
      }
      continue;
    }
    if (state == shown) continue;
    shown = state;
    const int next = FirstChange(changes, matched + 1, state, t);
    if (next >= 0 || state == truthNow) {
      matched = next >= 0 ? next : latest;
      continue;
    }
    const bool olderExplains = LastChange(changes, 0, state, t) >= 0;
    (olderExplains ? figures.inversions : figures.falseChanges).push_back(finding);
  }
}

}  // namespace audit
