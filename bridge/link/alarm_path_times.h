#pragma once
// How long alarms spend inside the bridge: from the moment a recorder's reply (or, for a
// recorder that pushes its alarms, the push) is in to the moment the status block that shows it
// is handed to the station transport. Every link adds
// its times to one record of the process; the service traces a summary when it stops, so an
// operator sees how much of an alarm's way the bridge itself takes. Each time also goes to
// the process's histogram of the metrics.
//
// Threads: Add from any link thread; Summary from any thread. m_lock guards everything.
// Memory: the latest kKept times, a fixed ring.

#include <array>
#include <cstdint>
#include <string>

#include "platform/annotated_mutex.h"

class AlarmPathTimes {
 public:
  static constexpr size_t kKept = 4096;

  // The process's record.
  static AlarmPathTimes& Process();

  void Add(int64_t nanoseconds);
  // "N status blocks, median X ms, p99 Y ms, max Z ms" (N and the max over every time since
  // the last summary, median and p99 over the kept ones), or empty when none was added; then
  // starts afresh.
  std::string TakeSummary();

 private:
  platform::sync::Mutex m_lock;
  std::array<int64_t, kKept> m_times GUARDED_BY(m_lock){};
  uint64_t m_count GUARDED_BY(m_lock) = 0;
  int64_t m_max GUARDED_BY(m_lock) = 0;
};
