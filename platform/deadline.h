#pragma once
// Absolute time-outs on the monotonic clock, for waits that may wake early and wait again:
// the deadline stays where it was, so wall-clock changes and spurious wake-ups stretch nothing.

#include <cstdint>
#include <ctime>

namespace platform {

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

}  // namespace platform
