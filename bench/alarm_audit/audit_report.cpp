/*
 * Prints an audit's figures as text and decides whether the run met its target. PrintReport gives
 * the totals first, then the single findings behind them, and ends with the verdict from
 * MeetsTarget. Times of findings and recoveries are printed in seconds from the start of the
 * alarms, so they can be set beside the chaos steps, which are logged on the same scale. Nothing
 * here changes the result.
 */
#include "bench/alarm_audit/audit_report.h"

#include <algorithm>

namespace audit {
namespace {

// Caps the rows of each list, so that a badly failed run still gives a readable report; the totals
// are not capped.
constexpr size_t kFindingsShown = 20;

double Seconds(int64_t ms, int64_t fromMs) { return static_cast<double>(ms - fromMs) / 1000.0; }

// An index without a name, as when the record lists fewer names than links, reads as "?". That
// string is static because a reference to it is returned.
const std::string& Name(const AuditResult& result, int link) {
  static const std::string unknown = "?";
  return link >= 0 && link < static_cast<int>(result.run.linkNames.size()) ? result.run.linkNames[static_cast<size_t>(link)]
                                                                       : unknown;
}

// How a finding's times read: one moment, an alarm from on to off, an ended alarm still shown.
enum class Times { kAt, kAlarm, kStillShown };

// An empty list prints nothing, not even its title. With 27 findings the title says 27, 20 rows
// follow, and the last line says "... and 7 more". `times` must fit how the list was filled: stale
// alarms carry the alarm's end in fromMs and the moment it was still shown in toMs, while kAt
// prints fromMs alone.
void PrintFindings(std::FILE* out, const char* title, const std::vector<Finding>& findings, const AuditResult& result,
                   Times times = Times::kAt) {
  if (findings.empty()) return;
  std::fprintf(out, "  %s (%zu; times from the alarms' start):\n", title, findings.size());
  for (size_t i = 0; i < findings.size() && i < kFindingsShown; ++i) {
    const Finding& f = findings[i];
    std::fprintf(out, "    %s channel %d %s", Name(result, f.link).c_str(), f.channel, KindName(f.kind));
    const double from = Seconds(f.fromMs, result.run.alarmsFromMs);
    const double to = Seconds(f.toMs, result.run.alarmsFromMs);
    switch (times) {
      case Times::kAt:
        std::fprintf(out, ", at %.3f s\n", from);
        break;
      case Times::kAlarm:
        std::fprintf(out, ", on %.3f s .. %.3f s\n", from, to);
        break;
      case Times::kStillShown:
        std::fprintf(out, ", ended %.3f s, still shown at %.3f s\n", from, to);
        break;
    }
  }
  if (findings.size() > kFindingsShown) std::fprintf(out, "    ... and %zu more\n", findings.size() - kFindingsShown);
}

// Tells apart no outage at all, an outage after which alarms never flowed, and a measured one. The
// length counts from the return, not from the start of the outage: back at 61000 ms after the
// alarms' start and flowing at 64500 prints "3.5 s (..., back at 61.0 s)".
void PrintRecovery(std::FILE* out, const char* title, const std::optional<Recovery>& worst, const AuditResult& result) {
  if (!worst) {
    std::fprintf(out, "  worst recovery, %s: none happened\n", title);
  } else if (!worst->flowingMs) {
    std::fprintf(out, "  worst recovery, %s: never (%s, back at %.1f s)\n", title, Name(result, worst->link).c_str(),
                 Seconds(worst->backMs, result.run.alarmsFromMs));
  } else {
    std::fprintf(out, "  worst recovery, %s: %.1f s (%s, back at %.1f s)\n", title,
                 static_cast<double>(*worst->flowingMs - worst->backMs) / 1000.0, Name(result, worst->link).c_str(),
                 Seconds(worst->backMs, result.run.alarmsFromMs));
  }
}

// Counts recorder and bridge outages alike; an empty flowingMs means that alarms never flowed
// again.
int Unrecovered(const AuditFigures& f) {
  return static_cast<int>(
      std::count_if(f.recoveries.begin(), f.recoveries.end(), [](const Recovery& r) { return !r.flowingMs; }));
}

}  // namespace

void PrintReport(std::FILE* out, const AuditResult& result, const AuditSettings& s) {
  const AuditFigures& f = result.figures;
  const RunRecord& run = result.run;
  // The span printed here runs up to the clear, so it includes the wait for all links to flow and
  // can be longer than the duration asked for.
  std::fprintf(out, "== alarm audit: %d links of each family, %d channels each, seed %u, %.0f s of alarms and chaos\n",
               run.linksPerFamily, run.channels, run.seed,
               static_cast<double>(run.quietFromMs - run.alarmsFromMs) / 1000.0);
  std::fprintf(out, "  chaos (%zu steps):\n", result.run.chaos.size());
  for (const std::string& line : result.run.chaos) std::fprintf(out, "    %s\n", line.c_str());
  std::fprintf(out, "  transitions %d (alarms raised %d; %d lasted under %.0f s and are not judged)\n", f.transitions,
               f.alarms, f.shortAlarms, static_cast<double>(s.minLastingMs) / 1000.0);
  std::fprintf(out, "  judged (lasted >= %.0f s, began while the bridge ran and the recorder was reachable): %d\n",
               static_cast<double>(s.minLastingMs) / 1000.0, f.judged);
  std::fprintf(out, "  lost: %zu\n", f.lost.size());
  std::fprintf(out,
               "  counted apart, began during a bridge outage: %d (never shown %d); during a recorder outage: %d "
               "(never shown %d); within a station gap: %d (never shown %d)\n",
               f.inBridgeOutage.count, f.inBridgeOutage.neverShown, f.inRecorderOutage.count,
               f.inRecorderOutage.neverShown, f.insideStationGap.count, f.insideStationGap.neverShown);
  std::fprintf(out, "  stuck at the end: %zu; links without a status block in the quiet period: %zu\n", f.stuck.size(),
               f.silentLinks.size());
  // The limit for a stale alarm is the same minLastingMs that decides which alarms are judged, so
  // changing that setting moves both figures.
  std::fprintf(out,
               "  order inversions at the station: %zu; ended alarms still shown %.0f s or more after their end: "
               "%zu; changes no truth explains: %zu\n",
               f.inversions.size(), static_cast<double>(s.minLastingMs) / 1000.0, f.staleAlarms.size(),
               f.falseChanges.size());  PrintRecovery(out, "recorder answering again -> alarms flowing", WorstRecovery(f, true), result);
  PrintRecovery(out, "bridge back -> alarms flowing", WorstRecovery(f, false), result);
  // Whether all links were flowing before the clear is only reported; MeetsTarget does not look at
  // it.
  std::fprintf(out, "  outages never recovered: %d; every link taking alarms before the clear: %s\n", Unrecovered(f),
               result.run.flowingBeforeClear ? "yes" : "no");
  std::fprintf(out, "  duration: %.0f s; the bridge ended with status %d at its exit event\n", result.run.seconds,
               result.run.bridgeExit);
  for (const std::string& end : result.run.bridgeEnds) std::fprintf(out, "  the bridge ended by itself %s\n", end.c_str());
  PrintFindings(out, "lost", f.lost, result, Times::kAlarm);
  PrintFindings(out, "stuck", f.stuck, result);
  PrintFindings(out, "order inversions", f.inversions, result);
  PrintFindings(out, "ended alarms still shown", f.staleAlarms, result, Times::kStillShown);
  PrintFindings(out, "changes no truth explains", f.falseChanges, result);
  // These are link indexes rather than findings, so they have a loop of their own. It stops at the
  // same cap without a "more" line; the full count is printed further up.
  for (size_t i = 0; i < f.silentLinks.size() && i < kFindingsShown; ++i) {
    std::fprintf(out, "  silent in the quiet period: %s\n", Name(result, f.silentLinks[i]).c_str());
  }
  std::fprintf(out, "  target: 0 stuck, 0 lost, worst recovery under %.0f s: %s\n",
               static_cast<double>(s.recoveryTargetMs) / 1000.0, MeetsTarget(result, s) ? "met" : "NOT met");
  // Pushes the report out at once, so that it is complete even when stdout is a pipe or a file.
  std::fflush(out);
}

// Inversions, stale alarms, false changes and silent links are printed but do not decide the
// verdict.
bool MeetsTarget(const AuditResult& result, const AuditSettings& settings) {
  const AuditFigures& f = result.figures;
  // The test for unrecovered outages must stay ahead of the all_of below, which dereferences
  // flowingMs without checking it.
  if (!f.lost.empty() || !f.stuck.empty() || Unrecovered(f) > 0) return false;
  if (result.run.bridgeExit != 0 || !result.run.bridgeEnds.empty()) return false;
  // The limit itself fails: with a target of 30000 ms, 29999 passes and 30000 does not. A run
  // without outages passes this step.
  return std::all_of(f.recoveries.begin(), f.recoveries.end(),
                     [&](const Recovery& r) { return *r.flowingMs - r.backMs < settings.recoveryTargetMs; });
}

}  // namespace audit
