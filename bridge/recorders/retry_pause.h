#pragma once
// The pause before a recorder client's next session after failures in a row: the first pause,
// doubled per further failure, up to the longest.

#include <cstdint>

namespace recorders {

constexpr uint32_t RetryPauseMs(int failures, uint32_t firstMs, uint32_t longestMs) {
  uint32_t pause = firstMs;
  for (int i = 1; i < failures && pause < longestMs; ++i) pause *= 2;
  return pause < longestMs ? pause : longestMs;
}

}  // namespace recorders
