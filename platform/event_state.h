#pragma once
// The state behind one platform::Event. It lives either in process memory (unnamed events) or
// in a shared-memory object (named events), so it holds only lock-free atomics and plain words.

#include <atomic>
#include <cstdint>

namespace platform {

struct EventState {
  // Bit 0: signalled. Bits 1..31: pulse generation, advanced by every Pulse so that threads
  // waiting at that moment see a change even though the event ends non-signalled.
  static constexpr uint32_t kSignalled = 1;
  static constexpr uint32_t kGenerationStep = 2;

  std::atomic<uint32_t> word{0};
  // Threads inside a wait on this event; Set and Pulse skip the wake-up system call when none.
  // A waiter killed mid-wait leaves it too high, which only costs a spare wake-up.
  std::atomic<uint32_t> waiters{0};
  // An auto-reset Pulse releases one waiter: the first to take this ticket.
  std::atomic<uint32_t> pulseTicket{0};
  uint32_t autoReset{0};
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex words are 32-bit");

// Puts a fresh, non-signalled state in place (also over the remains of an earlier one).
inline void InitEventState(EventState& state, bool autoReset, bool initiallySet) {
  state.word.store(initiallySet ? EventState::kSignalled : 0, std::memory_order_relaxed);
  state.waiters.store(0, std::memory_order_relaxed);
  state.pulseTicket.store(0, std::memory_order_relaxed);
  state.autoReset = autoReset ? 1 : 0;
}

}  // namespace platform
