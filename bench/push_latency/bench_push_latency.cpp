// Latency of pushed alarms through the whole chain with many recorders: an alarm raised at a
// recorder of the Uniview-family simulator → pushed to the bridge's listener → the link of
// that recorder → STATUS block received by the zel-station process.
//
//   bench_push_latency [RECORDERS] [ALARMS] [BURSTS]      (default 100, 1000, 20)
//
// Every recorder has its own link (its own station login) and its own loopback address; all
// push to one listener port. Two loads: single alarms, one recorder after another, on an
// otherwise idle chain; and bursts, every recorder raising an alarm at the same moment.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/support/chain_latency.h"
#include "bridge/config/link_record.h"
#include "bridge/link/zel_link.h"
#include "bridge/listener/event_server.h"
#include "bridge/support/listener_port.h"
#include "libs/tcplane/tcplane.h"
#include "tools/uniview-sim/sim_driver.h"
#include "tools/zel-station/station_process.h"

namespace {

using bench::AlarmIs;
using bench::Percentile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void Print(const char* what, std::vector<double> latencies) {
  std::sort(latencies.begin(), latencies.end());
  std::printf("%s, %zu alarms: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", what, latencies.size(),
              Percentile(latencies, 0.5), Percentile(latencies, 0.99), latencies.back());
}

class Bench {
 public:
  explicit Bench(int recorders) : m_count(recorders), m_on(static_cast<size_t>(recorders), false) {
    // Without a transport every link fails to connect, and the bench says so.
    if (WsInitialize(0)) m_transport = StartIocpClient();
  }

  bool Start() {
    std::string error;
    m_sim = sim::UniviewSim::Launch({"--recorders", std::to_string(m_count)}, "", &error);
    if (!m_sim) return Fail(error.c_str());
    if (!m_station.Start({"--port", "0", "--protocol-version", "8", "--key-bits", "2048"}))
      return Fail("zel-station did not start");
    SetListenerPortSetting({0, 1});
    for (int i = 0; i < m_count; ++i) {
      const sim::UniviewSim::Recorder& recorder = m_sim->Recorders()[static_cast<size_t>(i)];
      char user[32];
      std::snprintf(user, sizeof(user), "bench-%03d", i);
      tagZELClientData record = NewLinkRecord();
      record.nModel = kModelUniview;
      record.wStationPort = m_station.Port();
      record.wDevicePort = recorder.port;
      SetFieldText(record.szStationAddress, "127.0.0.1");
      SetFieldText(record.szStationLoginId, user);
      SetFieldText(record.szStationPassword, "bench");
      SetFieldText(record.szDeviceAddress, recorder.address);
      SetFieldText(record.szDeviceLoginId, "admin");
      SetFieldText(record.szDevicePassword, "sim-pass-2");
      auto link = std::make_unique<CZELLink>(m_transport);
      if (!link->Start(record, static_cast<uint32_t>(i))) return Fail("a link did not start");
      m_links.push_back(std::move(link));
      m_users[user] = i;
    }
    // Every link registered, every client subscribed.
    size_t at = 0;
    std::set<int> registered;
    while (static_cast<int>(registered.size()) < m_count) {
      auto line = m_station.WaitForType("deviceinfo", 60s, at, &at);
      if (!line) return Fail("not every link registered");
      registered.insert((*line)["conn"].asInt());
      ++at;
    }
    for (const Json::Value& line : m_station.Lines()) {
      if (line["type"].asString() != "login") continue;
      auto user = m_users.find(line["user"].asString());
      if (user != m_users.end()) m_connections[line["conn"].asInt()] = user->second;
    }
    for (int i = 0; i < m_count; ++i) {
      if (!m_sim->WaitForCount(i, "subscribe", 1, 30)) return Fail("not every client subscribed");
    }
    return static_cast<int>(m_connections.size()) == m_count || Fail("logins not matched to links");
  }

  // One alarm at a time, recorder after recorder, each turning its alarm on or off.
  bool Singles(int alarms, std::vector<double>* latencies) {
    for (int i = 0; i < alarms; ++i) {
      if (!Toggle(i % m_count, latencies)) return false;
    }
    return true;
  }

  // Every recorder at once; each link's arrival counts.
  bool Bursts(int bursts, std::vector<double>& latencies) {
    // Bursts start from every alarm off.
    for (int i = 0; i < m_count; ++i) {
      if (m_on[static_cast<size_t>(i)] && !Toggle(i, nullptr)) return false;
    }
    for (int b = 0; b < bursts; ++b) {
      if (!Burst(b % 2 == 0, latencies)) return false;
    }
    return true;
  }

  ~Bench() {
    m_links.clear();
    SetEventServerRunning(false);
    StopEventServer();
    StopIocpClient(m_transport);
    WsUninitialize();
  }

 private:
  bool Toggle(int recorder, std::vector<double>* latencies) {
    bool on = !m_on[static_cast<size_t>(recorder)];
    // Lines from before the push show the old state, whatever the link repeats meanwhile.
    size_t from = m_station.LineCount();
    auto t0 = Clock::now();
    if (m_sim->Push(recorder, on ? "MotionAlarmOn" : "MotionAlarmOff", 1) != 1)
      return Fail("a push found no subscriber");
    auto line = m_station.WaitFor(
        [&](const Json::Value& l) { return AlarmIs(l, on) && LinkOf(l) == recorder; }, 10s, from);
    if (!line) return Fail("an alarm did not arrive");
    if (latencies != nullptr)
      latencies->push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    m_on[static_cast<size_t>(recorder)] = on;
    return true;
  }

  bool Burst(bool on, std::vector<double>& latencies) {
    size_t from = m_station.LineCount();
    Json::Value args;
    args["recorder"] = "all";
    args["type"] = on ? "MotionAlarmOn" : "MotionAlarmOff";
    args["source"] = 1;
    auto t0 = Clock::now();
    if (!m_sim->Command("push", args)) return Fail("the burst was not pushed");
    std::set<int> pending;
    for (int i = 0; i < m_count; ++i) pending.insert(i);
    while (!pending.empty()) {
      size_t found = 0;
      auto line = m_station.WaitFor(
          [&](const Json::Value& l) { return AlarmIs(l, on) && pending.count(LinkOf(l)) != 0; }, 10s, from,
          &found);
      if (!line) return Fail("a burst alarm did not arrive");
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      pending.erase(LinkOf(*line));
      from = found + 1;
    }
    m_on.assign(m_on.size(), on);
    return true;
  }

  int LinkOf(const Json::Value& line) const {
    auto found = m_connections.find(line["conn"].asInt());
    return found == m_connections.end() ? -1 : found->second;
  }
  static bool Fail(const char* why) {
    std::fprintf(stderr, "bench_push_latency: %s\n", why);
    return false;
  }

  const int m_count;
  std::vector<bool> m_on;  // the alarm state each link last showed
  WsClientHandle m_transport = 0;
  std::unique_ptr<sim::UniviewSim> m_sim;
  station::StationProcess m_station;
  std::vector<std::unique_ptr<CZELLink>> m_links;
  std::map<std::string, int> m_users;
  std::map<int, int> m_connections;  // station connection -> link index
};

}  // namespace

int main(int argc, char** argv) {
  int recorders = argc > 1 ? std::atoi(argv[1]) : 100;
  int alarms = argc > 2 ? std::atoi(argv[2]) : 1000;
  int bursts = argc > 3 ? std::atoi(argv[3]) : 20;
  if (recorders < 1 || recorders > 250 || alarms < 1 || bursts < 1) {
    std::fprintf(stderr, "usage: bench_push_latency [RECORDERS 1-250] [ALARMS] [BURSTS]\n");
    return 2;
  }
  Bench bench(recorders);
  if (!bench.Start()) return 1;
  std::vector<double> singles;
  std::vector<double> burst;
  if (!bench.Singles(alarms, &singles) || !bench.Bursts(bursts, burst)) return 1;
  char what[96];
  std::snprintf(what, sizeof(what), "push to station, %d recorders, one alarm at a time", recorders);
  Print(what, singles);
  std::snprintf(what, sizeof(what), "push to station, %d recorders, all at once", recorders);
  Print(what, burst);
  return 0;
}
