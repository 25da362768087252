#include "bench/alarm_audit/audit_compare.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include "bench/alarm_audit/audit_order.h"

namespace audit {
namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

struct Alarm {
  int channel = 0;
  Kind kind = Kind::kMotion;
  int64_t on = 0;
  int64_t off = 0;
};

// The changes of state of every channel and kind, in order: repeated edges dropped, and an
// "off" the log never saw go on (a state the recorder started with) dropped too.
std::map<std::pair<int, Kind>, std::vector<TruthEdge>> ChangesByChannel(const std::vector<TruthEdge>& edges) {
  std::map<std::pair<int, Kind>, std::vector<TruthEdge>> changes;
  for (const TruthEdge& edge : edges) {
    auto& list = changes[{edge.channel, edge.kind}];
    const bool state = !list.empty() && list.back().on;
    if (edge.on != state) list.push_back(edge);
  }
  return changes;
}

// Alarms from the changes; one still on at the end lasts to the end.
std::vector<Alarm> PairAlarms(const std::map<std::pair<int, Kind>, std::vector<TruthEdge>>& changes, int64_t endMs) {
  std::vector<Alarm> alarms;
  for (const auto& [key, list] : changes) {
    for (size_t i = 0; i < list.size(); i += 2) {
      const int64_t off = i + 1 < list.size() ? list[i + 1].ms : endMs;
      alarms.push_back({key.first, key.second, list[i].ms, off});
    }
  }
  std::sort(alarms.begin(), alarms.end(),
            [](const Alarm& a, const Alarm& b) { return std::tie(a.on, a.channel) < std::tie(b.on, b.channel); });
  return alarms;
}

// When alarms flowed again after `back`: the recorder saw the bridge take them (a ready mark)
// and the station had the link registered. Nothing when that never happened.
std::optional<int64_t> FlowingAfter(const LinkInput& link, int64_t back) {
  auto ready = std::lower_bound(link.ready.begin(), link.ready.end(), back);
  if (ready == link.ready.end()) return std::nullopt;
  for (const Interval& registered : link.registered) {
    if (registered.to > *ready) return std::max(*ready, registered.from);
  }
  return std::nullopt;
}

// When the recorder answered at `ms` or after: `ms`, or the end of its outage then.
int64_t RecorderBackAfter(const LinkInput& link, int64_t ms) {
  for (const Interval& down : link.recorderDown) {
    if (down.from <= ms && ms < down.to) return down.to;
  }
  return ms;
}

// An outage excuses alarms from just before it began until alarms flowed again, but never
// longer than the recovery target after the return.
Interval ExcuseWindow(int64_t from, const Recovery& recovery, const AuditSettings& s) {
  const int64_t cap = recovery.backMs + s.recoveryTargetMs;
  return {from - s.edgeMs, std::min(recovery.flowingMs.value_or(kNever), cap)};
}

// Where the reach of a bridge outage at `from` begins: a link that had no station then held
// what it had seen since its station went, waiting, and the outage ended it with the link.
int64_t OutageReachFrom(const LinkInput& link, int64_t from) {
  int64_t reach = from;
  for (const Interval& registered : link.registered) {
    if (registered.from > from) break;
    reach = std::min(registered.to, from);
  }
  return reach;
}

// Whether the alarm began and ended while the station did not have the link registered (or
// began just before that).
bool InsideStationGap(const LinkInput& link, const Alarm& alarm, int64_t endMs, const AuditSettings& s) {
  std::optional<int64_t> gapFrom;  // none: before the first registration
  for (const Interval& registered : link.registered) {
    if ((!gapFrom || alarm.on >= *gapFrom - s.edgeMs) && alarm.off <= registered.from) return true;
    gapFrom = registered.to;
  }
  return !gapFrom || (*gapFrom < endMs && alarm.on >= *gapFrom - s.edgeMs);
}

// Whether an event that began at `on` was on its way when the station lost the link just after:
// the station protocol acknowledges no event, so one written to a connection the station drops
// unread is gone without the bridge's knowing.
bool InFlightAtStationLoss(const LinkInput& link, int64_t on, const AuditSettings& s) {
  return std::any_of(link.registered.begin(), link.registered.end(), [&](const Interval& registered) {
    return on < registered.to && registered.to - on <= s.edgeMs;
  });
}

// Whether the station showed the alarm before the next one of its channel and kind began.
bool Shown(const LinkInput& link, const Alarm& alarm, int64_t nextOn, const AuditSettings& s) {
  const int64_t from = alarm.on - s.toleranceMs;
  if (alarm.kind == Kind::kTamper) {
    auto first = std::lower_bound(link.tampers.begin(), link.tampers.end(), from,
                                  [](const StationTamper& t, int64_t ms) { return t.ms < ms; });
    return std::any_of(first, link.tampers.end(),
                       [&](const StationTamper& t) { return t.channel == alarm.channel && t.ms < nextOn; });
  }
  const int64_t to = std::min(alarm.off == kNever ? kNever : alarm.off + s.lateMs, nextOn);
  auto first = std::lower_bound(link.statuses.begin(), link.statuses.end(), from,
                                [](const StationStatus& status, int64_t ms) { return status.ms < ms; });
  for (auto status = first; status != link.statuses.end() && status->ms < to; ++status) {
    if (Shows(*status, alarm.channel, alarm.kind)) return true;
  }
  return false;
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kMotion:
      return "motion";
    case Kind::kVideoLoss:
      return "video loss";
    case Kind::kTamper:
      return "tamper";
  }
  return "?";
}

AuditFigures Compare(const AuditInput& input) {
  const AuditSettings& s = input.settings;
  AuditFigures figures;
  for (size_t index = 0; index < input.links.size(); ++index) {
    const LinkInput& link = input.links[index];
    const int linkIndex = static_cast<int>(index);

    std::vector<Interval> recorderExcuses, bridgeExcuses;
    for (const Interval& down : link.recorderDown) {
      Recovery recovery{linkIndex, true, down.to, std::nullopt};
      if (down.to < input.endMs) recovery.flowingMs = FlowingAfter(link, down.to);
      recorderExcuses.push_back(ExcuseWindow(down.from, recovery, s));
      figures.recoveries.push_back(recovery);
    }
    for (const BridgeOutage& outage : link.bridgeOutages) {
      // A bridge back while the recorder is still away can take its alarms only once it answers:
      // from then on it is the recorder's recovery, which is judged on its own.
      const int64_t back = RecorderBackAfter(link, outage.back);
      Recovery recovery{linkIndex, false, back, FlowingAfter(link, back)};
      if (outage.listenerBack == kListenerNeverBack) recovery.flowingMs.reset();
      if (recovery.flowingMs) recovery.flowingMs = std::max(*recovery.flowingMs, outage.listenerBack);
      bridgeExcuses.push_back(ExcuseWindow(OutageReachFrom(link, outage.from), recovery, s));
      figures.recoveries.push_back(recovery);
    }

    const auto changes = ChangesByChannel(link.edges);
    for (const auto& [key, list] : changes) figures.transitions += static_cast<int>(list.size());
    const std::vector<Alarm> alarms = PairAlarms(changes, kNever);
    for (const Alarm& alarm : alarms) {
      ++figures.alarms;
      if (alarm.off != kNever && alarm.off - alarm.on < s.minLastingMs) {
        ++figures.shortAlarms;
        continue;
      }
      const auto& list = changes.at({alarm.channel, alarm.kind});
      int64_t nextOn = kNever;
      for (const TruthEdge& edge : list) {
        if (edge.on && edge.ms > alarm.on) {
          nextOn = edge.ms;
          break;
        }
      }
      const bool shown = Shown(link, alarm, nextOn, s);
      Apart* apart = nullptr;
      if (Within(bridgeExcuses, alarm.on)) {
        apart = &figures.inBridgeOutage;
      } else if (Within(recorderExcuses, alarm.on)) {
        apart = &figures.inRecorderOutage;
      } else if (alarm.kind != Kind::kTamper && InsideStationGap(link, alarm, input.endMs, s)) {
        // Events wait for the station; status blocks only carry the state at the time.
        apart = &figures.insideStationGap;
      } else if (alarm.kind == Kind::kTamper && !shown && InFlightAtStationLoss(link, alarm.on, s)) {
        apart = &figures.insideStationGap;
      }
      if (apart != nullptr) {
        ++apart->count;
        if (!shown) ++apart->neverShown;
        continue;
      }
      ++figures.judged;
      if (!shown) figures.lost.push_back({linkIndex, alarm.channel, alarm.kind, alarm.on, alarm.off});
    }

    std::vector<Interval> excused = recorderExcuses;
    excused.insert(excused.end(), bridgeExcuses.begin(), bridgeExcuses.end());
    // Every channel the truth or the station names: a station may show what never happened.
    uint64_t shownAlarm = 0, shownVideoLoss = 0;
    for (const StationStatus& status : link.statuses) {
      shownAlarm |= status.alarm;
      shownVideoLoss |= status.videoLoss;
    }
    static const std::vector<TruthEdge> kNoChanges;
    for (int channel = 1; channel <= 64; ++channel) {
      for (Kind kind : {Kind::kMotion, Kind::kVideoLoss}) {
        auto list = changes.find({channel, kind});
        const uint64_t shown = kind == Kind::kMotion ? shownAlarm : shownVideoLoss;
        if (list == changes.end() && (shown & Bit(channel)) == 0) continue;
        JudgeOrder(linkIndex, link, channel, kind, list == changes.end() ? kNoChanges : list->second, excused, s,
                   figures);
      }
    }

    if (link.statuses.empty() || link.statuses.back().ms < input.quietFromMs) figures.silentLinks.push_back(linkIndex);
    if (!link.statuses.empty()) {
      const StationStatus& last = link.statuses.back();
      for (int channel = 1; channel <= 64; ++channel) {
        for (Kind kind : {Kind::kMotion, Kind::kVideoLoss}) {
          if (Shows(last, channel, kind)) figures.stuck.push_back({linkIndex, channel, kind, last.ms, last.ms});
        }
      }
    }
  }
  return figures;
}

std::optional<Recovery> WorstRecovery(const AuditFigures& figures, bool recorder) {
  std::optional<Recovery> worst;
  auto length = [](const Recovery& r) { return r.flowingMs ? *r.flowingMs - r.backMs : kNever; };
  for (const Recovery& r : figures.recoveries) {
    if (r.recorder == recorder && (!worst || length(r) > length(*worst))) worst = r;
  }
  return worst;
}

}  // namespace audit
