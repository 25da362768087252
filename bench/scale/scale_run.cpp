/*
 * Measures one bridge process with n links to simulated recorders and fills one ScaleFigures.
 * RunScale starts the simulators, the station and the bridge in that order, since the link records
 * need the addresses and ports of the first two. It then times the start, an idle window, single
 * alarms, a station restart and the shutdown, all on the same bridge. Most timings rest on the
 * lines the station reports, tied to a link by login id and connection number. A phase that fails
 * ends the run with an error text, while a lost alarm is only counted.
 */
#include "bench/scale/scale_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "bench/scale/connect_rate.h"
#include "bench/scale/process_figures.h"
#include "bench/support/bridge_process.h"
#include "bench/support/listener_port.h"
#include "bench/support/recorder_links.h"
#include "bridge/config/link_record.h"
#include "tools/raysharp-sim/sim_driver.h"
#include "tools/uniview-sim/sim_driver.h"
#include "tools/zel-station/station_process.h"

namespace scalebench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using benchsupport::BridgeProcess;

// All links share this password and differ by their login id.
constexpr char kStationPassword[] = "scale-station-pass";
// RunScale waits for a bridge line with this text and ParseInsideBridge searches for it again, so
// it must match the wording the bridge prints.
constexpr char kInsideBridgeLine[] = "Alarm path inside the bridge";

using benchsupport::WallMs;

// Index 7 gives "scale0007". LinkRecords writes these ids and ConnectionsByLink looks them up, so
// both must use this function.
std::string LoginId(int index) {
  char id[32];
  std::snprintf(id, sizeof(id), "scale%04d", index);
  return id;
}

// The recorders of the run: link i < raysharpCount leads to Raysharp recorder i, the others to
// Uniview recorder i - raysharpCount. Each simulator is started only when it has recorders.
struct Recorders {
  std::unique_ptr<sim::RaysharpSim> raysharp;
  std::unique_ptr<sim::UniviewSim> uniview;
  int raysharpCount = 0;
  int univiewCount = 0;

  bool Launch(RecorderFamily family, int n, std::string* error) {
    // A mixed run gives the odd link to Raysharp: 5 links make 3 Raysharp and 2 Uniview, and a
    // single link makes no Uniview recorder at all.
    raysharpCount = family == RecorderFamily::kRaysharp ? n : family == RecorderFamily::kMixed ? n - n / 2 : 0;
    univiewCount = n - raysharpCount;
    // The Uniview recorders start here when they are alone. In a mixed run they start after the
    // last Raysharp address, so the two simulators do not claim the same ones.
    std::string first = "127.0.0.2";
    if (raysharpCount > 0) {
      raysharp = sim::RaysharpSim::Launch({"--recorders", std::to_string(raysharpCount)}, "", error);
      if (!raysharp) return false;
      first = benchsupport::NextAddress(raysharp->Recorders().back().address);
    }
    if (univiewCount > 0) {
      uniview = sim::UniviewSim::Launch({"--recorders", std::to_string(univiewCount), "--first-address", first}, "",
                                        error);
      if (!uniview) return false;
    }
    return true;
  }
  bool IsRaysharp(int link) const { return link < raysharpCount; }
  // With 3 Raysharp recorders, link 4 leads to Uniview recorder 1. The link must be below the
  // total, as nothing here checks it.
  const sim::SimEndpoint& Endpoint(int link) const {
    return IsRaysharp(link) ? raysharp->Recorders()[static_cast<size_t>(link)]
                            : uniview->Recorders()[static_cast<size_t>(link - raysharpCount)];
  }
  // Summed over both simulators ("all" recorders of each).
  Json::Value Stats(const char* member) const {
    Json::Value args;
    args["recorder"] = "all";
    uint64_t total = 0;
    for (bool first : {true, false}) {
      Json::Value stats;
      const bool asked = first ? raysharp && raysharp->Command("stats", args, &stats)
                               : uniview && uniview->Command("stats", args, &stats);
      // A simulator that was not started or did not answer adds nothing, so the sum can drop for a
      // moment. ConnectRate ignores such a drop.
      if (asked) total += stats[member].asUInt64();
    }
    return Json::Value(static_cast<Json::UInt64>(total));
  }
  std::vector<pid_t> Pids() const {
    std::vector<pid_t> pids;
    if (raysharp) pids.push_back(raysharp->Pid());
    if (uniview) pids.push_back(uniview->Pid());
    return pids;
  }
  std::vector<uint16_t> ApiPorts() const {
    std::vector<uint16_t> ports;
    if (raysharp) ports.push_back(raysharp->ApiPort());
    // The first element exists, because uniview is set only when there is at least one Uniview
    // recorder.
    if (uniview) ports.push_back(uniview->Recorders()[0].port);
    return ports;
  }
  // Motion on channel 1 of the link's recorder, on or off; the simulator's reply.
  bool Motion(int link, bool on, Json::Value* reply) {
    Json::Value args;
    if (IsRaysharp(link)) {
      args["recorder"] = link;
      args["channel"] = "CH1";
      args["on"] = on;
      return raysharp->Command("motion", args, reply);
    }
    args["recorder"] = link - raysharpCount;
    args["type"] = on ? "MotionAlarmOn" : "MotionAlarmOff";
    args["source"] = 1;
    // A push that reached no subscriber counts as a failure: no alarm could arrive, and waiting
    // for it would only cost time.
    return uniview->Command("push", args, reply) && (*reply)["subscribers"].asInt() > 0;
  }
};

// Record i carries LoginId(i) and the endpoint of link i. This shared index is what later leads
// from a station connection back to the recorder behind it.
std::vector<tagZELClientData> LinkRecords(const Recorders& recorders, int n, uint16_t stationPort) {
  std::vector<tagZELClientData> records;
  for (int i = 0; i < n; ++i) {
    const auto model =
        recorders.IsRaysharp(i) ? benchsupport::RecorderModel::kRaysharp : benchsupport::RecorderModel::kUniview;
    records.push_back(
        benchsupport::SimulatedRecorderLink(model, LoginId(i), kStationPassword, recorders.Endpoint(i), stationPort));
  }
  return records;
}

// Waits until the Uniview recorders hold at least `count` live subscriptions between them.
bool WaitForSubscriptions(const Recorders& recorders, int count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The count is checked before the deadline, so a run without Uniview recorders, which waits for
  // 0 subscriptions, returns at once.
  while (recorders.Stats("subscriptions").asInt() < count) {
    if (Clock::now() >= deadline) return false;
    // The simulator announces nothing; ask again shortly.
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// Waits until `count` distinct connections have sent a line that `match` accepts; the station's
// time stamp (wall clock, ms) of the last one, nothing at the deadline.
std::optional<int64_t> WaitForConnections(station::StationProcess& station, int count,
                                          const std::function<bool(const Json::Value&)>& match,
                                          std::chrono::milliseconds limit) {
  // A set, so a connection that sends several matching lines counts once. For a count of 3 and
  // lines from connections 4, 4, 7 and 9, the wait ends at the line from 9 and returns its time
  // stamp.
  std::set<int> seen;
  int64_t last = 0;
  auto found = station.WaitFor(
      [&](const Json::Value& line) {
        // The predicate gathers its state while it refuses lines, and it accepts only the one that
        // completes the count.
        if (!match(line)) return false;
        seen.insert(line["conn"].asInt());
        last = line["ts_ms"].asInt64();
        return static_cast<int>(seen.size()) >= count;
      },
      limit);
  if (!found) return std::nullopt;
  return last;
}

// A login line with any other result is a refused attempt and does not count as a link that is in.
bool IsLoggedIn(const Json::Value& line) { return line["type"].asString() == "login" && line["result"].asInt() == 0; }
bool IsRegistration(const Json::Value& line) { return line["type"].asString() == "deviceinfo"; }

// The station connection of each link, by its login id.
std::vector<int> ConnectionsByLink(const station::StationProcess& station, int links) {
  std::map<std::string, int> byLogin;
  for (const Json::Value& line : station.Lines()) {
    // A later login replaces an earlier one, so a link that connected again is found under its
    // newest connection.
    if (IsLoggedIn(line)) byLogin[line["user"].asString()] = line["conn"].asInt();
  }
  std::vector<int> connections;
  // -1 marks a link without an accepted login and keeps the list in step with the link numbers.
  for (int i = 0; i < links; ++i) connections.push_back(byLogin.contains(LoginId(i)) ? byLogin[LoginId(i)] : -1);
  return connections;
}

// The "alarm" list holds the channels in alarm: [1, 3] shows the alarm as on, [3] or an empty list
// as off. Since any block without channel 1 passes for "off", the caller must look only at lines
// that came after its own request.
bool ShowsAlarm(const Json::Value& line, int connection, bool on) {
  if (line["type"].asString() != "status" || line["conn"].asInt() != connection) return false;
  bool channelOne = false;
  for (const Json::Value& channel : line["alarm"]) channelOne = channelOne || channel.asInt() == 1;
  return channelOne == on;
}

// Takes its own copy because it sorts. Without values only the count is set, since back() on an
// empty vector is undefined.
Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  spread.count = static_cast<int>(values.size());
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  auto at = [&](double p) {
    // Rounds to the nearest position: with 300 values p50 reads index 150 and p99 index 296 (0.99
    // x 299 = 296.01). The min below guards the upper end.
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
  };
  spread.p50 = at(0.5);
  spread.p99 = at(0.99);
  spread.max = values.back();
  return spread;
}

// "... 300 status blocks, median 0.08 ms, p99 0.40 ms, max 1.20 ms".
std::optional<Spread> ParseInsideBridge(const std::string& line) {
  size_t colon = line.find(kInsideBridgeLine);
  if (colon == std::string::npos) return std::nullopt;
  // Searches for the colon after the known text, as earlier parts of the line may hold colons of
  // their own.
  colon = line.find(':', colon);
  Spread spread;
  // All four numbers must be read, otherwise the line counts as not understood. The npos test
  // comes first so that the pointer is never built from it.
  if (colon == std::string::npos ||
      std::sscanf(line.c_str() + colon + 1, " %d status blocks, median %lf ms, p99 %lf ms, max %lf ms", &spread.count,
                  &spread.p50, &spread.p99, &spread.max) != 4) {
    return std::nullopt;
  }
  return spread;
}

// The share is of one core, so several busy threads can exceed 100: 3 s of CPU time in 2 s give
// 150.
double Percent(double cpuSeconds, double wallSeconds) { return wallSeconds > 0 ? 100.0 * cpuSeconds / wallSeconds : 0; }
double MiB(uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// Waits out the idle window, reading the bridge's CPU time once a second; the busiest second's
// share of one core, or nothing when the process ended.
std::optional<double> IdlePeakCpu(pid_t pid, std::chrono::seconds window) {
  double peak = 0;
  const auto start = Clock::now();
  auto lastAt = start;
  // CPU time comes in whole clock ticks. At 100 ticks per second, one tick in a one-second step
  // already shows as 1 %.
  std::optional<double> last = ProcessCpuSeconds(pid);
  if (!last) return std::nullopt;
  for (int second = 1; second <= window.count(); ++second) {
    // Each wake-up time is counted from the start, so the delays of single steps do not add up
    // over the window.
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    std::optional<double> now = ProcessCpuSeconds(pid);
    const auto nowAt = Clock::now();
    if (!now) return std::nullopt;
    // Divides by the measured interval, since a step can be somewhat longer or shorter than a
    // second.
    peak = std::max(peak, Percent(*now - *last, std::chrono::duration<double>(nowAt - lastAt).count()));
    last = now;
    lastAt = nowAt;
  }
  return peak;
}

// Holds the current station process and the arguments that both of its starts share, so the
// restarted station has the same settings and key file.
struct Stations {
  std::unique_ptr<station::StationProcess> process;
  std::vector<std::string> arguments;

  bool Start(uint16_t port) {
    // A new object replaces the old one together with its recorded lines. On a restart the old
    // process must be stopped first, as the new one takes over its port.
    process = std::make_unique<station::StationProcess>();
    std::vector<std::string> args = arguments;
    // The port goes into a copy, so that `arguments` can serve again: 0 at the first start, the
    // known port at the restart.
    args.insert(args.end(), {"--port", std::to_string(port)});
    return process->Start(args, 60s);
  }
};

}  // namespace

const char* FamilyName(RecorderFamily family) {
  // These names are also the values that --family accepts.
  switch (family) {
    case RecorderFamily::kRaysharp: return "raysharp";
    case RecorderFamily::kUniview: return "uniview";
    case RecorderFamily::kMixed: return "mixed";
  }
  return "?";
}

// Runs every phase once for one family and link count. An empty result means failure, with the
// reason in `error` if the caller passed one. The processes belong to local objects, so each early
// return destroys those objects as well.
std::optional<ScaleFigures> RunScale(const ScaleOptions& options, std::string* error) {
  auto fail = [error](std::string why) -> std::optional<ScaleFigures> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const int n = options.links;
  ScaleFigures f;
  f.family = options.family;
  f.links = n;

  std::string simError;
  Recorders recorders;
  if (!recorders.Launch(options.family, n, &simError)) return fail("recorder simulator: " + simError);
  f.raysharpLinks = recorders.raysharpCount;
  f.univiewLinks = recorders.univiewCount;

  // Comes before the station because the station's key file lies in the bridge's folder, and after
  // the recorders, so it is destroyed before them.
  BridgeProcess bridge;
  Stations stations;
  stations.arguments = {"--protocol-version", "8", "--key-bits", "2048", "--key", (bridge.Root() / "station.pem").string()};
  // The links and the later restart need a fixed number, so the port the station really got is
  // read right after this.
  if (!stations.Start(0)) return fail("zel-station did not start");
  const uint16_t stationPort = stations.process->Port();
  // Chosen once the recorders hold their ports.
  const auto listenerPort = benchsupport::FreeListenerPort();
  if (!listenerPort) return fail("no free port for the bridge's listener");
  if (!bridge.Start(LinkRecords(recorders, n, stationPort), 60s, &simError, *listenerPort)) return fail(simError);

  // ---- Start: service start -> all logged in, all registered ----
  ConnectRate connects([&recorders] { return recorders.Stats("connections").asUInt64(); });
  // Grows with the number of links: 61 s for 10 links, 160 s for 1000. Each wait below gets the
  // full time again.
  const auto startLimit = std::chrono::seconds(60 + n / 10);
  // Wall clock, because the station stamps its lines with wall time. It is read before
  // StartService so that the call itself is included.
  int64_t serviceStart = WallMs();
  bridge.StartService();
  auto loggedIn = WaitForConnections(*stations.process, n, IsLoggedIn, startLimit);
  if (!loggedIn) return fail("not every link logged in");
  auto registered = WaitForConnections(*stations.process, n, IsRegistration, startLimit);
  if (!registered) return fail("not every recorder was registered");
  f.loggedInSeconds = static_cast<double>(*loggedIn - serviceStart) / 1000.0;
  f.registeredSeconds = static_cast<double>(*registered - serviceStart) / 1000.0;
  // Registration does not prove that the push subscriptions are in place. Without this wait their
  // setup could fall into the idle window, and early alarms would find no subscriber.
  if (!WaitForSubscriptions(recorders, recorders.univiewCount, startLimit)) {
    return fail("not every Uniview recorder was subscribed to");
  }
  std::this_thread::sleep_for(std::chrono::seconds(options.settleSeconds));
  // The window reaches back to the creation of `connects`, so it covers the whole start and the
  // settle time.
  f.startPeakConnects = connects.Peak();

  // ---- Idle window ----
  stations.process->Command("quiet on");
  // Starts a new window, or the rush of connects at the start would show as the idle peak.
  connects.Restart();
  const pid_t stationPid = stations.process->Pid();
  auto bridge0 = SampleProcess(bridge.Pid());
  auto station0 = SampleProcess(stationPid);
  // Adds up both simulators in a mixed run. If one is gone there is no sum, because a partial one
  // would make the difference wrong.
  auto simulatorCpu = [&recorders]() -> std::optional<double> {
    double seconds = 0;
    for (pid_t pid : recorders.Pids()) {
      auto sample = SampleProcess(pid);
      if (!sample) return std::nullopt;
      seconds += sample->cpuSeconds;
    }
    return seconds;
  };
  auto sim0 = simulatorCpu();
  uint64_t connects0 = connects.Total();
  auto idleStart = Clock::now();
  // Uniview links read their storage once a minute: their window covers a whole period.
  const int idleSeconds = options.idleSeconds > 0 ? options.idleSeconds : recorders.univiewCount > 0 ? 60 : 30;
  // This call is also the wait for the idle window: it returns after idleSeconds, or early when
  // the bridge ends.
  std::optional<double> peak = IdlePeakCpu(bridge.Pid(), std::chrono::seconds(idleSeconds));
  auto bridge1 = SampleProcess(bridge.Pid());
  auto station1 = SampleProcess(stationPid);
  auto sim1 = simulatorCpu();
  uint64_t connects1 = connects.Total();
  // The real length includes the time the samples took, and all rates below divide by it.
  double idle = std::chrono::duration<double>(Clock::now() - idleStart).count();
  // Must stay ahead of the figures below, which read all of these values without another check.
  if (!bridge0 || !bridge1 || !station0 || !station1 || !sim0 || !sim1 || !peak) return fail("a process ended");
  f.idleSeconds = idleSeconds;
  f.bridgeCpuPeakPercent = *peak;
  // Both samples hold totals since the process start. A difference of 0.6 s over a window of 30 s
  // is 2 %.
  f.bridgeCpuPercent = Percent(bridge1->cpuSeconds - bridge0->cpuSeconds, idle);
  f.bridgeSwitchesPerSecond = static_cast<double>(bridge1->contextSwitches - bridge0->contextSwitches) / idle;
  f.bridgeWakeUpsPerSecond = static_cast<double>(bridge1->wakeUps - bridge0->wakeUps) / idle;
  f.stationCpuPercent = Percent(station1->cpuSeconds - station0->cpuSeconds, idle);
  f.simulatorCpuPercent = Percent(*sim1 - *sim0, idle);
  f.idleConnectsPerSecond = static_cast<double>(connects1 - connects0) / idle;
  // Read before the restart phase opens a new window.
  f.idlePeakConnects = connects.Peak();
  std::vector<uint16_t> ports = recorders.ApiPorts();
  ports.push_back(stationPort);
  ports.push_back(*listenerPort);
  // A single count at the end of the window, over the ports of the recorders, the station and the
  // listener.
  f.timeWait = CountTimeWait(ports);
  // Memory, threads and descriptors are those at the end of the window, not averages over it.
  f.bridgeRssMiB = MiB(bridge1->rssKiB);
  f.stationRssMiB = MiB(station1->rssKiB);
  f.bridgeThreads = bridge1->threads;
  f.bridgeFds = bridge1->fds;
  f.stationFds = station1->fds;
  stations.process->Command("quiet off");

  // ---- Alarm latency on random links ----
  std::vector<int> connections = ConnectionsByLink(*stations.process, n);
  // All alarms start as off, so the first pick of a link turns its motion on and the next one
  // turns it off.
  std::vector<bool> motion(static_cast<size_t>(n), false);
  // The fixed seed gives runs with the same number of links the same order of links, which makes
  // them comparable.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::vector<double> latencies;
  std::vector<double> requestLatencies;
  std::vector<double> familyLatencies[2];  // Raysharp, Uniview
  for (int i = 0; i < options.alarms; ++i) {
    const int link = pick(random);
    // Each request changes the state, because a repeated one could not be told from a status block
    // that shows the old state.
    const bool on = !motion[static_cast<size_t>(link)];
    motion[static_cast<size_t>(link)] = on;
    // These numbers belong to the station process that is running now, so this phase must come
    // before the restart.
    const int connection = connections[static_cast<size_t>(link)];
    // Taken before the request: older blocks cannot match, and a block that arrives before the
    // simulator's reply is not missed.
    size_t from = stations.process->LineCount();
    auto requested = Clock::now();
    Json::Value reply;
    // A refused request and an alarm that does not show within 10 s both count as lost. They leave
    // no latency behind, so the percentiles cover only the alarms that arrived.
    if (!recorders.Motion(link, on, &reply) ||
        !stations.process->WaitFor([&](const Json::Value& line) { return ShowsAlarm(line, connection, on); }, 10s,
                                   from)) {
      ++f.alarmsLost;
      continue;
    }
    // The end of the wait in the bench, so the way of the station's line to the bench is part of
    // the latency.
    auto seen = Clock::now();
    // Both clocks are CLOCK_MONOTONIC; a simulator that does not say falls back to the request.
    auto raised = requested;
    // The simulator gives the moment in seconds, and starting there leaves the control request
    // out. If it raised the event 2 ms after the request and the block was seen at 10 ms, the
    // latency is 8 ms and the request latency 10 ms.
    if (reply["raised_at"].isDouble())
      raised = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(reply["raised_at"].asDouble())));
    latencies.push_back(std::chrono::duration<double, std::milli>(seen - raised).count());
    // The same value also goes to the list of its family, so the two lists together hold exactly
    // the overall one.
    familyLatencies[recorders.IsRaysharp(link) ? 0 : 1].push_back(latencies.back());
    requestLatencies.push_back(std::chrono::duration<double, std::milli>(seen - requested).count());
  }
  f.latency = SpreadOf(std::move(latencies));
  f.requestLatency = SpreadOf(std::move(requestLatencies));
  f.raysharpLatency = SpreadOf(std::move(familyLatencies[0]));
  f.univiewLatency = SpreadOf(std::move(familyLatencies[1]));

  // ---- The station goes down for a second and comes back on its port ----
  connects.Restart();
  stations.process->Stop();
  // The clock starts when Stop has returned. The result therefore includes the one-second pause
  // and the start of the new station.
  int64_t down = WallMs();
  std::this_thread::sleep_for(1s);
  // It must be the same port, as the link records of the running bridge still name it.
  if (!stations.Start(stationPort)) return fail("zel-station did not start again");
  // The new process object has no lines from before, so registrations of the first start cannot
  // satisfy this wait.
  auto again = WaitForConnections(*stations.process, n, IsRegistration, startLimit);
  if (!again) return fail("not every recorder was registered again after the station's restart");
  f.restartSeconds = static_cast<double>(*again - down) / 1000.0;
  f.restartPeakConnects = connects.Peak();

  // ---- Service stop (the bridge's own alarm figures) and exit ----
  auto stopAt = Clock::now();
  bridge.StopService();
  // A missing summary line is no failure: both figures stay empty and the report says so. When the
  // line comes but cannot be parsed, only the figures from inside the bridge are missing.
  if (auto line = bridge.WaitForLine(kInsideBridgeLine, 20s)) {
    f.serviceStopSeconds = std::chrono::duration<double>(Clock::now() - stopAt).count();
    f.insideBridge = ParseInsideBridge(*line);
  }
  auto exitAt = Clock::now();
  // Unlike the summary line, a bridge that does not end fails the whole run, and the figures
  // gathered so far are dropped.
  if (!bridge.Exit(std::chrono::seconds(120))) return fail("the bridge did not end within 120 s of its exit event");
  f.exitSeconds = std::chrono::duration<double>(Clock::now() - exitAt).count();
  return f;
}

}  // namespace scalebench
