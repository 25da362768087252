#pragma once
// What the Raysharp client tests share: a callback that records reports, a clock the test
// drives, and the simulator.

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/recorders/log_client.h"
#include "bridge/recorders/raysharp_client.h"

namespace rs_test {

using namespace std::chrono_literals;

struct Report {
  int code;
  std::string body;
};

class RecordingCallback final : public CLogClientCallback {
 public:
  void OnLog(const char*, CLogClient*, int) override {}
  void OnReport(int code, const char* /*address*/, CLogClient* /*client*/, const char* json,
                const void* record) override {
    std::lock_guard l(m_lock);
    m_reports.push_back({code, json ? json : ""});
    m_nullRecordOnly = m_nullRecordOnly && record == nullptr;
    m_changed.notify_all();
  }

  // Waits until the predicate over the reports holds.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock l(m_lock);
    return m_changed.wait_for(l, limit, [&] { return pred(m_reports); });
  }
  bool WaitForCount(int code, int count, std::chrono::milliseconds limit = 20s) {
    return WaitFor([&](const std::vector<Report>& r) { return CountIn(r, code) >= count; }, limit);
  }
  int Count(int code) {
    std::lock_guard l(m_lock);
    return CountIn(m_reports, code);
  }
  std::vector<Report> Reports() {
    std::lock_guard l(m_lock);
    return m_reports;
  }
  std::vector<int> Codes() {
    std::lock_guard l(m_lock);
    std::vector<int> codes;
    for (const Report& r : m_reports) codes.push_back(r.code);
    return codes;
  }
  bool OnlyNullRecords() {
    std::lock_guard l(m_lock);
    return m_nullRecordOnly;
  }

  static int CountIn(const std::vector<Report>& reports, int code) {
    int n = 0;
    for (const Report& r : reports) n += r.code == code;
    return n;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Report> m_reports;
  bool m_nullRecordOnly = true;
};

// The design's periods, which the tests drive with their clock, but a quick upkeep tick and
// event-check pace, so that a login retry due on the clock goes out within milliseconds and a
// quiet recorder's checks follow each other quickly.
inline RaysharpTimings QuickUpkeep() {
  RaysharpTimings timings;
  timings.idleTickMs = 50;
  timings.eventCheckPaceMs = 100;
  return timings;
}

// A tick source the test advances; every read is counted so that a test can wait until the
// client has looked at the clock again.
class TestClock {
 public:
  explicit TestClock(uint32_t start = 1000000) : m_now(start) {}
  CRaysharpClient::TickSource Source() {
    return [this] {
      std::lock_guard l(m_lock);
      ++m_reads;
      m_changed.notify_all();
      return m_now;
    };
  }
  void Advance(uint32_t ms) {
    std::lock_guard l(m_lock);
    m_now += ms;
  }
  // Waits until the clock has been read `more` more times.
  bool WaitForReads(int more, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(m_lock);
    long target = m_reads + more;
    return m_changed.wait_for(l, limit, [&] { return m_reads >= target; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  uint32_t m_now;
  long m_reads = 0;
};

}  // namespace rs_test
