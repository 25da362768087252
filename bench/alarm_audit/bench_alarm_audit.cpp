// bench_alarm_audit: the delivery audit. n recorders of each family raise and clear alarms at
// random while the chain is disturbed (station drops, reconnects and goes away; recorders
// reboot; the bridge is killed, its listener port taken, its service stopped); then every alarm
// ends, and what the station saw is compared with what the recorders did.
//
//   bench_alarm_audit [--links N] [--duration S] [--quiet S] [--seed N] [--channels N] [--rate R]
//                     [--keep DIR] [--short]
//   bench_alarm_audit --judge DIR      (a run kept with --keep, judged again)
//
// Exit status 0 when the target is met (0 lost, 0 stuck, every outage recovered within 30 s),
// 1 when not, 2 for a wrong command line; --short is the test suite's run.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/alarm_audit/audit_report.h"
#include "bench/alarm_audit/audit_run.h"

namespace {

constexpr char kUsage[] =
    "usage: bench_alarm_audit [--links N] [--duration SECONDS] [--quiet SECONDS] [--seed N] [--channels N]\n"
    "                         [--rate RAISES_PER_SECOND] [--keep DIR] [--short]\n"
    "       bench_alarm_audit --judge DIR\n";

// Each link holds a few descriptors in every process of the chain.
void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool Number(const char* text, double low, double high, double* value) {
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end != text && *end == '\0' && *value >= low && *value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  audit::AuditOptions options;
  std::filesystem::path judge;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--short") {
      options.shortSchedule = true;
      options.linksPerFamily = 2;
      options.channels = 8;
      options.durationMs = 52000;
      options.quietMs = 10000;
      options.alarms.rate = 0.5;
      options.alarms.longTo = 16;
      continue;
    }
    double value = 0;
    const bool hasValue = i + 1 < argc;
    const char* text = hasValue ? argv[++i] : "";
    if (name == "--links" && Number(text, 1, 1000, &value)) {
      options.linksPerFamily = static_cast<int>(value);
    } else if (name == "--duration" && Number(text, 10, 86400, &value)) {
      options.durationMs = static_cast<int64_t>(value * 1000);
    } else if (name == "--quiet" && Number(text, 6, 3600, &value)) {
      options.quietMs = static_cast<int64_t>(value * 1000);
    } else if (name == "--seed" && Number(text, 0, 4294967295.0, &value)) {
      options.seed = static_cast<uint32_t>(value);
    } else if (name == "--channels" && Number(text, 2, 32, &value)) {
      options.channels = static_cast<int>(value);
    } else if (name == "--rate" && Number(text, 0.001, 100, &value)) {
      options.alarms.rate = value;
    } else if (name == "--keep" && hasValue) {
      options.keep = text;
    } else if (name == "--judge" && hasValue) {
      judge = text;
    } else {
      std::fprintf(stderr, "bench_alarm_audit: %s %s is not understood\n%s", argv[i - (hasValue ? 1 : 0)], text,
                   kUsage);
      return 2;
    }
  }
  RaiseFileLimit();
  std::string error;
  auto result = judge.empty() ? audit::RunAudit(options, &error) : audit::JudgeKeptRun(judge, options.settings, &error);
  if (!result) {
    std::fprintf(stderr, "bench_alarm_audit: %s\n", error.c_str());
    return 1;
  }
  audit::PrintReport(stdout, *result, options.settings);
  return audit::MeetsTarget(*result, options.settings) ? 0 : 1;
}
