// Latency of one alarm through the whole chain: motion injected at the recorder simulator →
// held event check answered → link → STATUS block received by the zel-station process.
//
//   bench_alarm_latency [ALARMS]      (default 1000)
//
// Each alarm toggles motion on CH1 and waits for the status block that shows it, so every
// measurement is one alarm on an otherwise idle chain.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/chain_latency.h"
#include "bridge/config/link_record.h"
#include "bridge/link/zel_link.h"
#include "libs/tcplane/tcplane.h"
#include "tools/raysharp-sim/sim_driver.h"
#include "tools/zel-station/station_process.h"

namespace {

using bench::AlarmIs;
using bench::Percentile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

// Brings up recorder, station, transport and link in that order, since the link's record needs the
// ports of the first two and its constructor the transport handle. Then it times one alarm after
// another and prints the spread only if every one arrived. A count that is missing, not a number
// or below 1 becomes 1000.
int main(int argc, char** argv) {
  int alarms = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (alarms < 1) alarms = 1000;

  std::string error;
  auto recorder = sim::RaysharpSim::Launch({}, "", &error);
  if (!recorder) {
    std::fprintf(stderr, "bench_alarm_latency: %s\n", error.c_str());
    return 1;
  }
  station::StationProcess station;
  // Port 0 lets the system pick a free port, which is read back through Port() for the link's
  // record.
  if (!station.Start({"--port", "0", "--protocol-version", "8", "--key-bits", "2048"})) {
    std::fprintf(stderr, "bench_alarm_latency: zel-station did not start\n");
    return 1;
  }

  WsClientHandle transport = WsInitialize(0) ? StartIocpClient() : 0;
  if (transport == 0) {
    std::fprintf(stderr, "bench_alarm_latency: the transport did not start\n");
    return 1;
  }
  int status = 0;
  {
    tagZELClientData record = NewLinkRecord();
    record.nModel = kModelRaysharp;
    record.wStationPort = station.Port();
    record.wDevicePort = recorder->ApiPort();
    SetFieldText(record.szStationAddress, "127.0.0.1");
    SetFieldText(record.szStationLoginId, "bench");
    SetFieldText(record.szStationPassword, "bench");
    SetFieldText(record.szDeviceAddress, "127.0.0.1");
    SetFieldText(record.szDeviceLoginId, "admin");
    SetFieldText(record.szDevicePassword, "sim-pass-1");
    CZELLink link(transport);
    size_t at = 0;
    // Registration must be complete before the first sample, or its time would be counted as alarm
    // latency. The waits run in sequence, each only if the one before succeeded, and `at` carries
    // the position in the station's lines from one to the next.
    if (!link.Start(record, 0) || !station.WaitForType("deviceinfo", 30s, 0, &at) ||
        !station.WaitForType("status", 10s, at, &at) ||
        !recorder->WaitForCount("/API/Event/Check", 2, 10)) {
      std::fprintf(stderr, "bench_alarm_latency: the link did not register\n");
      status = 1;
    }

    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(alarms));
    for (int i = 0; i < alarms && status == 0; ++i) {
      // Even rounds switch motion on and odd ones off, so every command is a real change of state
      // with a new status to wait for; repeating the same state would give no transition to time.
      bool on = i % 2 == 0;
      Json::Value args;
      args["channel"] = "CH1";
      args["on"] = on;
      // The clock starts before the command is sent, so a sample includes the command's own
      // exchange with the simulator.
      auto t0 = Clock::now();
      // The search begins one past the last match, so a status block from an earlier round that
      // shows the same state cannot end this wait early.
      if (!recorder->Command("motion", args) ||
          !station.WaitFor([on](const Json::Value& l) { return AlarmIs(l, on); }, 10s, at + 1, &at)) {
        std::fprintf(stderr, "bench_alarm_latency: alarm %d did not arrive\n", i);
        status = 1;
        break;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (status == 0) {
      // Sorted ascending, which also makes the last element the maximum; it exists because at
      // least one alarm was timed.
      std::sort(latencies.begin(), latencies.end());
      std::printf("alarm latency, recorder to station, %zu alarms: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                  latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99),
                  latencies.back());
    }
  }
  // The block above has ended, so the link is already destroyed when the transport it was built on
  // stops.
  StopIocpClient(transport);
  WsUninitialize();
  return status;
}
