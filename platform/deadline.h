#pragma once
// Absolute time-outs on the monotonic clock, for waits that may wake early and wait again:
// the deadline stays where it was, so wall-clock changes and spurious wake-ups stretch nothing.

#include <chrono>
#include <cstdint>
#include <ctime>

namespace platform {

// The grid on which the periodic one-second waits of the links and recorder workers end.
inline constexpr uint32_t kTickGridMs = 50;

inline timespec MonotonicDeadline(uint32_t timeoutMs) {
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += timeoutMs / 1000;
  at.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

// The deadline timeoutMs from now, moved to the nearest multiple of gridMs of the monotonic
// clock (up to half a grid earlier or later). Periodic waits of many threads that end on the
// same grid points end together: one timer interrupt wakes them all, which costs each a
// fraction of a wake-up of its own. A thread that waits again as soon as it woke keeps its
// period: from one grid point the next wait ends exactly one period later. A time-out shorter
// than two grids ends as it is.
inline std::chrono::steady_clock::time_point CoalescedDeadline(std::chrono::milliseconds timeout,
                                                               std::chrono::milliseconds grid) {
  // steady_clock is CLOCK_MONOTONIC.
  auto at = std::chrono::steady_clock::now() + timeout;
  if (grid.count() <= 0 || timeout < 2 * grid) return at;
  auto rest = (at.time_since_epoch() + grid / 2) % grid;
  return at + grid / 2 - rest;
}

// The first multiple of gridMs of the monotonic clock at or after `at`: deadlines of many
// threads that fall within one grid end together, none of them early.
inline std::chrono::steady_clock::time_point NextGridPoint(std::chrono::steady_clock::time_point at,
                                                           std::chrono::milliseconds grid) {
  if (grid.count() <= 0) return at;
  auto rest = at.time_since_epoch() % grid;
  return rest.count() == 0 ? at : at + (grid - rest);
}

inline timespec CoalescedMonotonicDeadline(uint32_t timeoutMs, uint32_t gridMs) {
  auto at = CoalescedDeadline(std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(gridMs))
                .time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(at - seconds).count())};
}

}  // namespace platform
