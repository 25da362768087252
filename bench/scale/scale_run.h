#pragma once
// One run of the scale bench: n links, each to its own simulated recorder (of one family, or
// half of each), through a real zelbridge process to the station stand-in, and the figures
// measured on the way — start, idle cost, memory, alarm latency, a station restart, service
// stop and exit.
//
// Runs on the caller's thread; every process it starts is ended before it returns.

#include <cstdint>
#include <optional>
#include <string>

namespace scalebench {

// Which recorders the links lead to: Raysharp ones (event checks), Uniview ones (pushes to the
// bridge's listener), or the first half Raysharp and the rest Uniview.
enum class RecorderFamily { kRaysharp, kUniview, kMixed };
const char* FamilyName(RecorderFamily family);

struct ScaleOptions {
  RecorderFamily family = RecorderFamily::kRaysharp;
  int links = 10;
  int alarms = 300;        // alarms on random links for the latency figures
  int settleSeconds = 10;  // after all registered, before the idle window
  // The idle window; 0: 30 s (two event-check cycles of the simulator), 60 s with Uniview
  // links (a storage period).
  int idleSeconds = 0;
};

struct Spread {
  int count = 0;
  double p50 = 0, p99 = 0, max = 0;  // milliseconds
};

struct ScaleFigures {
  RecorderFamily family = RecorderFamily::kRaysharp;
  int links = 0;
  int raysharpLinks = 0;
  int univiewLinks = 0;
  double loggedInSeconds = 0;    // service start -> every link logged in at the station
  double registeredSeconds = 0;  // service start -> every recorder registered
  uint64_t startPeakConnects = 0;  // recorder connections per second, peak from start to idle

  // The idle window.
  int idleSeconds = 0;
  double bridgeCpuPercent = 0;  // of one core
  double bridgeCpuPeakPercent = 0;  // the busiest second of the window
  double bridgeSwitchesPerSecond = 0;
  double bridgeWakeUpsPerSecond = 0;  // the voluntary switches: fewer on a machine busy with others
  double stationCpuPercent = 0;
  double simulatorCpuPercent = 0;
  double idleConnectsPerSecond = 0;
  uint64_t idlePeakConnects = 0;
  int timeWait = 0;
  double bridgeRssMiB = 0;
  double stationRssMiB = 0;
  int bridgeThreads = 0;
  int bridgeFds = 0;
  int stationFds = 0;

  Spread latency;        // recorder event (the simulator's time) -> status block at the station
  Spread requestLatency; // the same from before the bench's control request to the simulator
  Spread raysharpLatency, univiewLatency;  // `latency` of each family's links
  int alarmsLost = 0;
  std::optional<Spread> insideBridge;  // recorder reply -> status block handed to the transport

  double restartSeconds = 0;  // station down for 1 s -> every recorder registered again
  uint64_t restartPeakConnects = 0;
  std::optional<double> serviceStopSeconds;  // stop signalled -> the bridge's summary line, if it wrote one
  double exitSeconds = 0;         // exit event -> process ended
};

// Nothing, with the reason in error, when a step fails (the run is then abandoned).
std::optional<ScaleFigures> RunScale(const ScaleOptions& options, std::string* error);

}  // namespace scalebench
