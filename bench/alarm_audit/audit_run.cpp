/*
 * Runs the audit from the start of the chain to the comparison, or judges a kept run from its
 * files. Both paths meet in ReadRun and Compare, so a live run is judged from its logs just as a
 * kept one is. RunAudit fills the run's record as it goes; a step that fails ends the run with a
 * message and no result.
 */
#include "bench/alarm_audit/audit_run.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/alarm_audit/audit_chain.h"
#include "bench/support/recorder_links.h"

namespace audit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using benchsupport::WallMs;

// The chain is calm this long before the alarms end, so that the last outage has recovered.
constexpr int64_t kCalmBeforeEndMs = 30000;

}  // namespace

std::optional<AuditResult> RunAudit(const AuditOptions& options, std::string* error) {
  auto fail = [error](std::string why) -> std::optional<AuditResult> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const auto begun = Clock::now();
  AuditChain chain(options);
  RunRecord run;
  if (!chain.Start(error)) return std::nullopt;
  // Allows more time for more links, in whole seconds: 60 s for 2 links per family, 80 s for 100.
  const auto startLimit = std::chrono::seconds(60 + options.linksPerFamily / 5);
  if (!chain.WaitFlowing(startLimit)) return fail("not every link was registered and taking alarms after the start");

  const std::vector<ChaosStep> schedule =
      options.shortSchedule
          ? ShortSchedule(options.linksPerFamily)
          : RandomSchedule(options.seed, options.durationMs - kCalmBeforeEndMs, options.linksPerFamily);
  if (!chain.StartAlarms()) return fail("the simulators refused the random alarms");
  // The steady clock paces the steps, so a change of the system time can't shift them; the wall
  // time goes into the record, where the report subtracts it from the findings' times.
  const auto alarmsFrom = Clock::now();
  run.alarmsFromMs = WallMs();
  for (const ChaosStep& step : schedule) {
    // Waits are measured from the alarms' start, not from the step before, so a slow step does not
    // delay the whole schedule. Steps already due run at once, in order.
    std::this_thread::sleep_until(alarmsFrom + std::chrono::milliseconds(step.atMs));
    const double at = std::chrono::duration<double>(Clock::now() - alarmsFrom).count();
    std::string why;
    if (!chain.RestartIfEnded(&why)) return fail(why);
    if (!chain.Perform(step, &why)) return fail(Describe(step) + ": " + why);
    char line[160];
    std::snprintf(line, sizeof(line), "%7.1f s  %s", at, Describe(step).c_str());
    run.chaos.push_back(line);
  }
  std::this_thread::sleep_until(alarmsFrom + std::chrono::milliseconds(options.durationMs));
  if (!chain.StopAlarms()) return fail("the simulators refused to stop the random alarms");
  if (std::string why; !chain.RestartIfEnded(&why)) return fail(why);

  // Every alarm ends while the whole chain is up; then the station must show none.
  run.flowingBeforeClear = chain.WaitFlowing(60s);
  if (!chain.ClearAlarms()) return fail("the simulators did not clear their alarms, or a truth log is not whole");
  run.quietFromMs = WallMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(options.quietMs));
  run.endMs = WallMs();
  auto exitCode = chain.Finish();
  if (!exitCode) return fail("the bridge did not end within 120 s of its exit event");
  run.bridgeExit = *exitCode;
  run.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  // The record must be complete before KeepLogs, which is handed it, and before ReadRun, which
  // takes the absences from it.
  chain.Complete(run);
  if (!options.keep.empty() && !chain.KeepLogs(options.keep, run, error)) return std::nullopt;

  auto input = ReadRun(chain.Folder(), run, options.settings, error);
  if (!input) return std::nullopt;
  return AuditResult{Compare(*input), std::move(run)};
}

// The settings come from the caller, not from the record, so one kept run can be judged with
// different limits.
std::optional<AuditResult> JudgeKeptRun(const std::filesystem::path& folder, const AuditSettings& settings,
                                        std::string* error) {
  auto run = ReadRunRecord(folder / kRunRecordFile, error);
  if (!run) return std::nullopt;
  auto input = ReadRun(folder, *run, settings, error);
  if (!input) return std::nullopt;
  return AuditResult{Compare(*input), std::move(*run)};
}

}  // namespace audit
