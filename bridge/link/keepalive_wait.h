#pragma once
// How long the idle link thread sleeps. Its wait ends in steps of `step` ms, and at each step it
// sends a keepalive once more than `interval` ms passed since the last one. Steps at which none
// falls due change nothing, so the thread sleeps through them to the step at which one does: the
// station sees the same messages at the same times, and a thousand idle links wake once per
// keepalive instead of once per step.

#include <algorithm>
#include <cstdint>

#include "platform/event.h"

inline uint32_t KeepaliveWait(uint32_t step, uint32_t sinceLastSend, uint32_t interval) {
  if (step == 0 || step == platform::kInfinite || sinceLastSend > interval) return step;
  const uint64_t steps = (interval - sinceLastSend) / step + 1;
  return static_cast<uint32_t>(std::min<uint64_t>(steps * step, platform::kInfinite - 1));
}
