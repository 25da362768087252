// bench_tcplane: how fast one connection pushes station messages through the transport to
// zel-station on loopback, and the round trip of a keepalive echoed by a real link.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bridge/link/outbound_messages.h"
#include "bridge/link/zel_link.h"
#include "libs/tcplane/tcplane.h"
#include "tools/zel-station/station_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns buffers and lets the sender wait while the queue is full.
class Sender final : public CLinkCallBack {
 public:
  // Wakes a sender blocked in WaitForProgress, since no further completion may come once the
  // connection is gone.
  void OnDisconnect(int) override {
    std::lock_guard lock(m_lock);
    m_closed = true;
    m_changed.notify_all();
  }
  void OnReceive(int, const uint8_t*, uint32_t) override {}
  // An accepted buffer is freed here, whatever the status; a refused one is freed by Throughput.
  // The count changes under the lock, so a waiter cannot miss the change between its check and its
  // sleep.
  void OnSendComplete(int, WsSendBuffer* buffer, int status) override {
    std::free(buffer->pBuffer);
    std::lock_guard lock(m_lock);
    ++m_completed;
    m_failed += status != 0;
    m_changed.notify_all();
  }
  void OnNotify(int, int, int) override {}

  // Returns once the completion count differs from `seen`, the connection has closed, or 100 ms
  // have passed, so the caller has to try its send again rather than assume there is room.
  void WaitForProgress(uint64_t seen) {
    std::unique_lock lock(m_lock);
    m_changed.wait_for(lock, 100ms, [&] { return m_completed != seen || m_closed; });
  }
  uint64_t Completed() {
    std::lock_guard lock(m_lock);
    return m_completed;
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  uint64_t m_completed = 0;
  uint64_t m_failed = 0;
  bool m_closed = false;
};

// The mark is taken before the command, so an older stats line is not mistaken for the answer. No
// answer within 5 s gives 0, which Throughput treats as not finished and asks again.
uint64_t StationReceived(station::StationProcess& station) {
  size_t mark = station.LineCount();
  station.Command("stats");
  auto stats = station.WaitForType("stats", 5s, mark);
  return stats ? (*stats)["received"].asUInt64() : 0;
}

bool Throughput(WsClientHandle client, uint64_t count) {
  station::StationProcess station;
  if (!station.Start({"--port", "0", "--quiet", "--key-bits", "2048"})) return false;
  Sender sender;
  int connection = WsConnect(client, &sender, "127.0.0.1", station.Port());
  if (connection == 0) return false;
  ZELSTATUS status;
  std::vector<uint8_t> message = zel::BuildStatus(status);

  auto start = Clock::now();
  uint64_t busy = 0;
  // `sent` grows only when a message is accepted, so a busy queue repeats the same message and the
  // loop ends with exactly `count` accepted.
  for (uint64_t sent = 0; sent < count;) {
    // Each send needs its own heap copy, because OnSendComplete frees the buffer it is handed.
    auto* buffer = static_cast<uint8_t*>(std::malloc(message.size()));
    std::memcpy(buffer, message.data(), message.size());
    WsSendBuffer descriptor{buffer, static_cast<uint32_t>(message.size()), 3};
    int result = WsAsyncSend(client, connection, &descriptor);
    if (result == kWsSendAccepted) {
      ++sent;
      continue;
    }
    std::free(buffer);
    if (result != kWsSendBusy) return false;
    ++busy;
    sender.WaitForProgress(sender.Completed());
  }
  auto queued = Clock::now();
  // Acceptance only means queued, so the run ends when the station itself reports the full count.
  // The 120 s limit runs from the first send, not from here.
  while (StationReceived(station) < count) {
    if (Clock::now() - start > 120s) return false;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // 500000 messages in 2 s print as 250000 msg/s. The MB/s figure uses 1e6 bytes and counts four
  // more bytes per message than the size printed.
  std::printf("transport throughput: %llu STATUS messages (%zu bytes) in %.3f s: %.0f msg/s, %.1f MB/s "
              "(queue full %llu times, all queued after %.3f s)\n",
              static_cast<unsigned long long>(count), message.size(), seconds, static_cast<double>(count) / seconds,
              static_cast<double>(count * (message.size() + 4)) / seconds / 1e6,
              static_cast<unsigned long long>(busy), std::chrono::duration<double>(queued - start).count());
  WsDisconnect(client, connection);
  WsCloseHandle(client, connection);
  return true;
}

bool EchoRoundTrip(WsClientHandle client, int pings) {
  station::StationProcess station;
  if (!station.Start({"--port", "0", "--key-bits", "3072"})) return false;
  // A Uniview-family record: that link has no recorder client yet, so the round trip is the
  // station link's alone and no recorder login runs beside it.
  tagZELClientData record = NewLinkRecord();
  record.nModel = kModelUniview;
  record.wStationPort = station.Port();
  SetFieldText(record.szStationAddress, "127.0.0.1");
  SetFieldText(record.szStationLoginId, "bench");
  SetFieldText(record.szStationPassword, "bench");
  // Declared after the station, so the link is destroyed first, while the station process object
  // still exists.
  CZELLink link(client);
  // Pings wait until the station has seen the link's serverlist_request, which keeps connection
  // setup out of the measured round trips.
  if (!link.Start(record, 0) || !station.WaitForType("serverlist_request", 15s)) return false;
  size_t mark = station.LineCount();
  station.Command("ping " + std::to_string(pings));
  auto stats = station.WaitForType("ping_stats", 120s, mark);
  if (!stats) return false;
  std::printf("keepalive echo round trip through a logged-in link: median %.1f us, p99 %.1f us, max %.1f us "
              "(%d pings)\n",
              (*stats)["median_us"].asDouble(), (*stats)["p99_us"].asDouble(), (*stats)["max_us"].asDouble(), pings);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500000;
  int pings = argc > 2 ? std::atoi(argv[2]) : 5000;
  if (!WsInitialize(0)) return 1;
  WsClientHandle client = StartIocpClient();
  if (client == 0) return 1;
  // The echo step runs only if the throughput step succeeded; either way the client is stopped
  // before the transport is uninitialized.
  bool ok = Throughput(client, count) && EchoRoundTrip(client, pings);
  StopIocpClient(client);
  WsUninitialize();
  if (!ok) std::fprintf(stderr, "bench_tcplane: a step failed\n");
  return ok ? 0 : 1;
}
