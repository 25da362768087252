// bench_scale: n links, each to its own simulated recorder, through a real zelbridge process to
// the station stand-in, for n = 10, 100 and 1000: time to all logged in and registered, idle
// CPU and context switches, memory, threads, descriptors, TIME_WAIT sockets, recorder connects,
// alarm latency (and the share of it inside the bridge), recovery after a station restart, and
// the bridge's idle CPU and memory per link as a ratio to the station stand-in's. The recorders
// are of the Raysharp family, the Uniview family (pushing to the bridge's listener), or half of
// each (mixed); without --family both families run, one after the other.
//
//   bench_scale [--family raysharp|uniview|mixed[,...]] [--links 10,100,1000] [--alarms 300]
//               [--idle SECONDS] [--settle SECONDS]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/scale/scale_run.h"

namespace {

using scalebench::ScaleFigures;

// Takes the first "model name" line, since the kernel prints one for each logical CPU. The text
// starts two characters after the colon, past the colon and one space. A machine whose
// /proc/cpuinfo has no such line gives "unknown".
std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

// Both factors become doubles before the multiplication: 4194304 pages of 4096 bytes print as
// 16.0.
double MemoryGiB() {
  return static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0 * 1024.0);
}

// Every process the bench starts inherits this: about four descriptors per link in the bridge,
// two in the station, two in the simulator, and room for the rest.
void RaiseFileLimit(int links) {
  // Child processes inherit these limits when they start, so main calls this before each RunScale,
  // which launches them.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // 10 links ask for 4176 descriptors, 1000 links for 12096.
  const rlim_t wanted = static_cast<rlim_t>(8 * links + 4096);
  // A hard limit that is already higher stays as it is. The soft limit then goes all the way up to
  // the hard one, not just to the wanted number.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) limit.rlim_max = wanted;
  limit.rlim_cur = limit.rlim_max;
  // Raising the hard limit needs a privilege. Without it the whole call fails and changes nothing,
  // so the old hard limit is read back and only the soft one is raised to it. If that fails too,
  // the run goes on with the limit it has.
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A ratio as the tables print it; "-" when the station's figure is too small to divide by (an
// idle station of ten links may not use a measurable tick of CPU in the window).
std::string Ratio(double bridge, double station) {
  // The result is text rather than a number so that the dash fits the same %s column as a figure.
  // A bridge at 4.5 over a station at 3.0 gives "1.50".
  if (station <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", bridge / station);
  return text;
}

// With a count of zero the percentiles are only the defaults of Spread, not measurements. A mixed
// run with few alarms can show that for one family.
void PrintLatency(const char* what, const scalebench::Spread& spread) {
  std::printf("  %s, %d alarms: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", what, spread.count, spread.p50, spread.p99,
              spread.max);
}

// Prints the report of one finished run. It is called right after each run, so a long series shows
// its results as it goes and a later failure cannot take them away.
void PrintRun(const ScaleFigures& f) {
  // A double, so that the per-link figures keep their fraction: 45 descriptors over 10 links print
  // as 4.50. It is at least 1, because ParseList drops smaller counts.
  const double n = f.links;
  std::printf("== %d links, each to its own simulated recorder (%s: %d Raysharp, %d Uniview)\n", f.links,
              scalebench::FamilyName(f.family), f.raysharpLinks, f.univiewLinks);
  std::printf("  start: all logged in %.1f s, all registered %.1f s after the service start; peak %llu recorder "
              "connects/s\n",
              f.loggedInSeconds, f.registeredSeconds, static_cast<unsigned long long>(f.startPeakConnects));
  std::printf("  idle (%d s): bridge %.2f %% of one core (busiest second %.1f %%; %.0f context switches/s, %.0f of "
              "them wake-ups), station %.2f %%, simulator %.2f %%\n",
              f.idleSeconds, f.bridgeCpuPercent, f.bridgeCpuPeakPercent, f.bridgeSwitchesPerSecond,
              f.bridgeWakeUpsPerSecond, f.stationCpuPercent, f.simulatorCpuPercent);
  std::printf("  idle: %.1f recorder connects/s (peak %llu), %d sockets in TIME_WAIT\n", f.idleConnectsPerSecond,
              static_cast<unsigned long long>(f.idlePeakConnects), f.timeWait);
  // MB here means 1024 x 1024 bytes: the fields hold KiB from /proc divided by 1024.
  std::printf("  memory: bridge RSS %.1f MB (%.3f MB per link), station %.1f MB (%.3f MB per link)\n", f.bridgeRssMiB,
              f.bridgeRssMiB / n, f.stationRssMiB, f.stationRssMiB / n);
  std::printf("  bridge: %d threads, %d file descriptors (%.2f per link); station %d descriptors\n", f.bridgeThreads,
              f.bridgeFds, f.bridgeFds / n, f.stationFds);
  // The ratio of the two totals is also the ratio per link, as both processes serve the same
  // number of links.
  std::printf("  ratio to the station: idle CPU %s, memory per link %s\n",
              Ratio(f.bridgeCpuPercent, f.stationCpuPercent).c_str(), Ratio(f.bridgeRssMiB, f.stationRssMiB).c_str());
  std::printf("  alarm latency, recorder event to station, %d alarms on random links: p50 %.2f ms, p99 %.2f ms, max "
              "%.2f ms, %d lost\n",
              f.latency.count, f.latency.p50, f.latency.p99, f.latency.max, f.alarmsLost);
  // These figures start earlier than the ones above, so they also hold the time the control
  // request took to reach the simulator.
  std::printf("  the same from before the bench's control request to the simulator: p50 %.2f ms, p99 %.2f ms, max "
              "%.2f ms\n",
              f.requestLatency.p50, f.requestLatency.p99, f.requestLatency.max);
  // In a run of one family the split would repeat the overall line and add an empty one.
  if (f.family == scalebench::RecorderFamily::kMixed) {
    PrintLatency("of it, Raysharp links", f.raysharpLatency);
    PrintLatency("of it, Uniview links", f.univiewLatency);
  }
  // Empty when the summary line did not come in time or could not be parsed.
  if (f.insideBridge) {
    std::printf("  inside the bridge (reply received -> status handed to the transport), %d blocks: p50 %.3f ms, "
                "p99 %.3f ms, max %.3f ms\n",
                f.insideBridge->count, f.insideBridge->p50, f.insideBridge->p99, f.insideBridge->max);
  } else {
    std::printf("  inside the bridge: no figures in the bridge's trace\n");
  }
  std::printf("  station restart (down 1 s): all registered again %.1f s after it went down; peak %llu recorder "
              "connects/s\n",
              f.restartSeconds, static_cast<unsigned long long>(f.restartPeakConnects));
  if (f.serviceStopSeconds) {
    std::printf("  service stop -> summary line %.1f s; ", *f.serviceStopSeconds);
  } else {
    std::printf("  service stop -> no summary line within 20 s; ");
  }
  std::printf("exit event -> process ended %.1f s\n", f.exitSeconds);
  // Shows the report at once even when the output goes to a file or pipe, where it would otherwise
  // wait in the buffer during the next run.
  std::fflush(stdout);
}

// Prints one Markdown row for each run that succeeded. The heading, the separator and the row
// format below must keep the same columns in the same order.
void PrintTable(const std::vector<ScaleFigures>& runs) {
  std::printf("\n| family | links | logged in | registered | idle CPU | 1-s peak | ctx sw/s | wake-ups/s | RSS | MB/link | threads | "
              "fds/link | connects/s idle | TIME_WAIT | p50 | p99 | max | inside p99 | restart | CPU ratio | "
              "memory ratio |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const ScaleFigures& f : runs) {
    const double n = f.links;
    // A run without figures from inside the bridge shows 0.000 ms under "inside p99"; PrintRun
    // says in words that there were none.
    std::printf("| %s | %d | %.1f s | %.1f s | %.2f %% | %.1f %% | %.0f | %.0f | %.0f MB | %.3f | %d | %.2f | %.1f | %d | %.2f ms | "
                "%.2f ms | %.2f ms | %.3f ms | %.1f s | %s | %s |\n",
                scalebench::FamilyName(f.family), f.links, f.loggedInSeconds, f.registeredSeconds,
                f.bridgeCpuPercent, f.bridgeCpuPeakPercent, f.bridgeSwitchesPerSecond, f.bridgeWakeUpsPerSecond,
                f.bridgeRssMiB, f.bridgeRssMiB / n, f.bridgeThreads,
                f.bridgeFds / n, f.idleConnectsPerSecond,
                f.timeWait, f.latency.p50, f.latency.p99, f.latency.max, f.insideBridge ? f.insideBridge->p99 : 0.0,
                f.restartSeconds, Ratio(f.bridgeCpuPercent, f.stationCpuPercent).c_str(),
                Ratio(f.bridgeRssMiB, f.stationRssMiB).c_str());
  }
}

// Compares with the names FamilyName prints, so the option and the reports share one spelling. The
// match is exact, including case.
std::optional<scalebench::RecorderFamily> ParseFamily(std::string_view text) {
  for (auto family : {scalebench::RecorderFamily::kRaysharp, scalebench::RecorderFamily::kUniview,
                      scalebench::RecorderFamily::kMixed}) {
    if (text == scalebench::FamilyName(family)) return family;
  }
  return std::nullopt;
}

// Keeps the order and any repeats, so a count given twice is run twice. Items that atoi turns into
// zero or less are dropped: "10,,x,-5,100" gives 10 and 100. The result may be empty, which main
// refuses.
std::vector<int> ParseList(std::string_view text) {
  std::vector<int> values;
  std::stringstream in{std::string(text)};
  std::string item;
  while (std::getline(in, item, ',')) {
    int value = std::atoi(item.c_str());
    if (value > 0) values.push_back(value);
  }
  return values;
}

}  // namespace

// Returns 2 for bad arguments, 1 when at least one run failed and 0 when all succeeded.
int main(int argc, char** argv) {
  std::vector<int> links = {10, 100, 1000};
  std::vector<scalebench::RecorderFamily> families = {scalebench::RecorderFamily::kRaysharp,
                                                      scalebench::RecorderFamily::kUniview};
  scalebench::ScaleOptions options;
  // Options are read as pairs of a name and its value, hence the step of two.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    if (name == "--family") {
      // The given list replaces the default families instead of adding to them.
      families.clear();
      std::stringstream in{std::string(argv[i + 1])};
      std::string item;
      while (std::getline(in, item, ',')) {
        // An unknown family ends the program, unlike a bad link count, which ParseList skips.
        auto family = ParseFamily(item);
        if (!family) {
          std::fprintf(stderr, "bench_scale: --family takes raysharp, uniview or mixed, not %s\n", item.c_str());
          return 2;
        }
        families.push_back(*family);
      }
    } else if (name == "--links") {
      links = ParseList(argv[i + 1]);
    } else if (name == "--alarms") {
      // Text that is not a number becomes 0, which the check below refuses for alarms.
      options.alarms = std::atoi(argv[i + 1]);
    } else if (name == "--idle") {
      options.idleSeconds = std::atoi(argv[i + 1]);
    } else if (name == "--settle") {
      options.settleSeconds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr,
                   "usage: bench_scale [--family raysharp|uniview|mixed[,...]] [--links 10,100,1000] [--alarms N] "
                   "[--idle S] [--settle S]\n");
      return 2;
    }
  }
  // Zero is allowed for the idle time, where it lets RunScale choose the window by family, and for
  // the settle time, where it means no pause.
  if (links.empty() || families.empty() || options.alarms < 1 || options.idleSeconds < 0 || options.settleSeconds < 0) {
    std::fprintf(stderr, "bench_scale: bad arguments\n");
    return 2;
  }
  std::printf("machine: %ld cores (nproc), %s, %.1f GiB memory\n", sysconf(_SC_NPROCESSORS_ONLN), CpuModel().c_str(),
              MemoryGiB());
  std::vector<ScaleFigures> runs;
  int status = 0;
  // All link counts of one family run before the next family starts. The defaults make six runs:
  // Raysharp with 10, 100 and 1000 links, then Uniview with the same.
  for (scalebench::RecorderFamily family : families) {
    for (int n : links) {
      RaiseFileLimit(n);
      options.family = family;
      options.links = n;
      std::string error;
      auto figures = scalebench::RunScale(options, &error);
      if (!figures) {
        // A failed run is reported and left out of the table, and the remaining runs still take
        // place.
        std::fprintf(stderr, "bench_scale: %s, %d links: %s\n", scalebench::FamilyName(family), n, error.c_str());
        status = 1;
        continue;
      }
      PrintRun(*figures);
      runs.push_back(*figures);
    }
  }
  if (!runs.empty()) PrintTable(runs);
  return status;
}
