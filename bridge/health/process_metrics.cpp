/*
 * Counts durations into buckets with relaxed atomics and turns them into cumulative readings on
 * demand. Observe adds to exactly one bucket and to the sum; Read does the adding up, so the cost
 * falls on the scrape.
 */
#include "bridge/health/process_metrics.h"

#include <algorithm>
#include <cmath>

namespace health {

DurationHistogram::DurationHistogram(std::span<const double, 12> bounds) {
  std::copy(bounds.begin(), bounds.end(), m_bounds.begin());
}

void DurationHistogram::Observe(double seconds) {
  if (!(seconds >= 0)) return;  // also NaN
  // Finds the first bound not below the value, so a bound belongs to its own bucket: with kBounds,
  // 0.005 goes to index 3, and 3 s passes every bound and goes to index 12.
  const size_t bucket = static_cast<size_t>(std::lower_bound(m_bounds.begin(), m_bounds.end(), seconds) - m_bounds.begin());
  m_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  m_sumNanoseconds.fetch_add(static_cast<uint64_t>(std::llround(seconds * 1e9)), std::memory_order_relaxed);
}

DurationHistogram::Reading DurationHistogram::Read() const {
  Reading reading;
  reading.bounds = m_bounds;
  uint64_t total = 0;
  for (size_t i = 0; i < m_bounds.size(); ++i) {
    total += m_buckets[i].load(std::memory_order_relaxed);
    reading.cumulative[i] = total;
  }
  total += m_buckets[m_bounds.size()].load(std::memory_order_relaxed);
  // Taken from the buckets just read, so count never falls below a cumulative value while other
  // threads observe.
  reading.count = total;
  reading.sum = static_cast<double>(m_sumNanoseconds.load(std::memory_order_relaxed)) / 1e9;
  return reading;
}

std::string_view PushDropLabel(PushDrop reason) {
  switch (reason) {
    case PushDrop::kNoOwner: return "no_owner";
    case PushDrop::kQueueFull: return "queue_full";
    case PushDrop::kRefused: return "refused";
  }
  return "refused";
}

std::string_view FamilyLabel(RecorderFamily family) {
  return family == RecorderFamily::kRaysharp ? "raysharp" : "uniview";
}

ProcessMetrics& ProcessMetrics::Get() {
  static ProcessMetrics metrics;
  return metrics;
}

}  // namespace health
