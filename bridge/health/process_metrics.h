#pragma once
// What the whole process counts rather than each link: the pushes the listener received and
// dropped, how long alarms spend inside the bridge, and how long requests to recorders take.
// One object per process (ProcessMetrics::Get()); every member is lock-free, so the listener,
// the links and the recorder clients add to it from any thread at no cost worth a thought.

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace health {

// A histogram of durations with fixed buckets (seconds).
class DurationHistogram {
 public:
  static constexpr std::array<double, 12> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                     0.05,   0.1,   0.25,   0.5,   1,    2.5};
  // Recorder requests take up to the long poll's 15 s.
  static constexpr std::array<double, 12> kLongBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                         0.5,   1,    2.5,   5,    10,  20};

  explicit DurationHistogram(std::span<const double, 12> bounds = kBounds);

  void Observe(double seconds);

  struct Reading {
    std::array<double, 12> bounds{};
    std::array<uint64_t, 12> cumulative{};  // observations at or below each bound
    uint64_t count = 0;
    double sum = 0;
  };
  Reading Read() const;

 private:
  std::array<double, 12> m_bounds;
  std::array<std::atomic<uint64_t>, 13> m_buckets{};  // the last one: above every bound
  std::atomic<uint64_t> m_sumNanoseconds{0};
};

enum class PushDrop : uint8_t {
  kNoOwner,    // no client is registered for the sender
  kQueueFull,  // the client's queue of pushes is full
  kRefused,    // the client would not take it (stopping, not its alarm path)
};
inline constexpr PushDrop kPushDrops[] = {PushDrop::kNoOwner, PushDrop::kQueueFull, PushDrop::kRefused};
std::string_view PushDropLabel(PushDrop reason);

enum class RecorderFamily : uint8_t { kRaysharp, kUniview };
std::string_view FamilyLabel(RecorderFamily family);

class ProcessMetrics {
 public:
  static ProcessMetrics& Get();

  void PushReceived() { m_pushesReceived.fetch_add(1, std::memory_order_relaxed); }
  void PushDropped(PushDrop reason) { m_pushesDropped[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed); }
  void AlarmPath(double seconds) { m_alarmPath.Observe(seconds); }
  void RecorderRequest(RecorderFamily family, double seconds) { m_requests[static_cast<size_t>(family)].Observe(seconds); }

  uint64_t PushesReceived() const { return m_pushesReceived.load(std::memory_order_relaxed); }
  uint64_t PushesDropped(PushDrop reason) const {
    return m_pushesDropped[static_cast<size_t>(reason)].load(std::memory_order_relaxed);
  }
  DurationHistogram::Reading AlarmPathReading() const { return m_alarmPath.Read(); }
  DurationHistogram::Reading RequestReading(RecorderFamily family) const {
    return m_requests[static_cast<size_t>(family)].Read();
  }

 private:
  std::atomic<uint64_t> m_pushesReceived{0};
  std::array<std::atomic<uint64_t>, 3> m_pushesDropped{};
  DurationHistogram m_alarmPath;
  std::array<DurationHistogram, 2> m_requests{DurationHistogram(DurationHistogram::kLongBounds),
                                              DurationHistogram(DurationHistogram::kLongBounds)};
};

}  // namespace health
