/*
 * Keeps one counter for the whole process behind a mutex; steps and differences are computed in
 * uint32_t, where wrapping is defined, so a span stays right when the counter wraps.
 */
#include "bridge/support/bridge_tick.h"

#include <mutex>

namespace {

std::mutex g_tickLock;
int32_t g_tick = 0;  // guarded by g_tickLock

}  // namespace

void GetBridgeTick(int32_t& tick) {
  std::lock_guard lock(g_tickLock);
  tick = g_tick;
}

int32_t BridgeTicksSince(int32_t earlier) {
  std::lock_guard lock(g_tickLock);
  // From 2147483647 to -2147483648 is one step, and this gives 1.
  return static_cast<int32_t>(static_cast<uint32_t>(g_tick) - static_cast<uint32_t>(earlier));
}

int32_t AdvanceBridgeTick() {
  std::lock_guard lock(g_tickLock);
  g_tick = static_cast<int32_t>(static_cast<uint32_t>(g_tick) + 1u);
  return g_tick;
}
