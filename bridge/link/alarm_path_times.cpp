/*
 * Collects durations in a ring and turns them into a one-line summary on request. Taking the
 * summary copies and resets the record under the lock but sorts and formats outside it, so threads
 * that add times wait only for the copy.
 */
#include "bridge/link/alarm_path_times.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bridge/health/process_metrics.h"

AlarmPathTimes& AlarmPathTimes::Process() {
  static AlarmPathTimes times;
  return times;
}

void AlarmPathTimes::Add(int64_t nanoseconds) {
  if (nanoseconds < 0) return;
  health::ProcessMetrics::Get().AlarmPath(static_cast<double>(nanoseconds) / 1e9);
  platform::sync::MutexLock lock(m_lock);
  m_times[m_count % kKept] = nanoseconds;
  ++m_count;
  m_max = std::max(m_max, nanoseconds);
}

std::string AlarmPathTimes::TakeSummary() {
  std::vector<int64_t> kept;
  uint64_t count = 0;
  int64_t max = 0;
  {
    platform::sync::MutexLock lock(m_lock);
    count = m_count;
    max = m_max;
    // Until the ring has filled only the first count slots hold times; after that all do, in an
    // order the sort makes irrelevant.
    kept.assign(m_times.begin(), m_times.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(count, kKept)));
    m_count = 0;
    m_max = 0;
  }
  if (kept.empty()) return {};
  std::sort(kept.begin(), kept.end());
  auto at = [&](double share) {
    // Rounds to the nearest rank: with 5 times the median is index 2 and p99 index 4.
    size_t index = static_cast<size_t>(share * static_cast<double>(kept.size() - 1) + 0.5);
    return static_cast<double>(kept[std::min(index, kept.size() - 1)]) / 1e6;
  };
  char text[160];
  std::snprintf(text, sizeof(text), "%llu status blocks, median %.3f ms, p99 %.3f ms, max %.3f ms",
                static_cast<unsigned long long>(count), at(0.5), at(0.99), static_cast<double>(max) / 1e6);
  return text;
}
