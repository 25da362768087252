#include "platform/wait_table.h"

#include <sys/prctl.h>

#include <algorithm>
#include <bit>

// Older kernel headers lack the per-process futex table's controls; the values are kernel ABI.
#ifndef PR_FUTEX_HASH
#define PR_FUTEX_HASH 78
#define PR_FUTEX_HASH_SET_SLOTS 1
#define PR_FUTEX_HASH_GET_SLOTS 2
#endif

namespace platform {
namespace {

constexpr std::size_t kMinSlots = 16;
constexpr std::size_t kMaxSlots = 65536;

}  // namespace

long WaitSlots() { return prctl(PR_FUTEX_HASH, PR_FUTEX_HASH_GET_SLOTS, 0, 0, 0); }

bool ReserveWaitSlots(std::size_t sleepers) {
  const long current = WaitSlots();
  if (current < 0) return false;
  const std::size_t wanted = std::bit_ceil(std::clamp(sleepers, kMinSlots, kMaxSlots));
  if (static_cast<std::size_t>(current) >= wanted) return true;
  return prctl(PR_FUTEX_HASH, PR_FUTEX_HASH_SET_SLOTS, static_cast<unsigned long>(wanted), 0, 0) == 0;
}

}  // namespace platform
