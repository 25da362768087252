#include "platform/event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/deadline.h"
#include "platform/event_state.h"
#include "platform/thread_progress.h"

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif

#ifndef FUTEX_WAITV_MAX
// Older kernel headers lack the vectored wait; its layout is fixed by the kernel ABI.
struct futex_waitv {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t __reserved;
};
#define FUTEX_32 2
#endif

namespace platform {
namespace {

constexpr size_t kMaxWaitEvents = 64;

uint32_t* FutexWord(EventState* state) {
  return reinterpret_cast<uint32_t*>(&state->word);
}

int PrivateFlag(bool shared) { return shared ? 0 : FUTEX_PRIVATE_FLAG; }

void WakeAll(EventState* state, bool shared) {
  if (state->waiters.load() == 0) return;
  syscall(SYS_futex, FutexWord(state), FUTEX_WAKE | PrivateFlag(shared), INT_MAX, nullptr,
          nullptr, 0);
}

uint32_t Generation(uint32_t word) { return word & ~EventState::kSignalled; }

// A wait's time-out as an absolute point on the monotonic clock (none for kInfinite).
class Deadline {
 public:
  Deadline(uint32_t timeoutMs, uint32_t coalesceMs) : m_infinite(timeoutMs == kInfinite) {
    if (m_infinite) return;
    m_at = coalesceMs == 0 ? MonotonicDeadline(timeoutMs) : CoalescedMonotonicDeadline(timeoutMs, coalesceMs);
  }

  const timespec* At() const { return m_infinite ? nullptr : &m_at; }

 private:
  bool m_infinite;
  timespec m_at{};
};

enum class SleepResult { kWoken, kTimedOut, kFailed };

// One wait over up to 64 events: registers as a waiter on each for its lifetime, remembers the
// pulse generation each had when the wait began, and the word values the sleep compares with.
class WaitSet {
 public:
  WaitSet(std::span<EventState* const> states, std::span<const bool> shared)
      : m_events(states.size()) {
    for (size_t i = 0; i < m_events; ++i) {
      m_states[i] = states[i];
      m_shared[i] = shared[i];
      m_states[i]->waiters.fetch_add(1);
      m_generation[i] = Generation(m_states[i]->word.load());
    }
  }

  ~WaitSet() {
    for (size_t i = 0; i < m_events; ++i) m_states[i]->waiters.fetch_sub(1);
  }

  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  // Index of the lowest event that releases this waiter (consuming it when auto-reset), or -1
  // after recording the values to sleep on.
  int TryClaim() {
    for (size_t i = 0; i < m_events; ++i) {
      if (TryClaimOne(i)) return static_cast<int>(i);
    }
    return -1;
  }

  SleepResult Sleep(const Deadline& deadline) {
    long rc;
    if (m_events == 1) {
      // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time-out.
      rc = syscall(SYS_futex, FutexWord(m_states[0]), FUTEX_WAIT_BITSET | PrivateFlag(m_shared[0]),
                   m_expected[0], deadline.At(), nullptr, FUTEX_BITSET_MATCH_ANY);
    } else {
      std::array<futex_waitv, kMaxWaitEvents> waiters{};
      for (size_t i = 0; i < m_events; ++i) {
        waiters[i].val = m_expected[i];
        waiters[i].uaddr = reinterpret_cast<uintptr_t>(FutexWord(m_states[i]));
        waiters[i].flags = FUTEX_32 | static_cast<uint32_t>(PrivateFlag(m_shared[i]));
      }
      rc = syscall(SYS_futex_waitv, waiters.data(), static_cast<unsigned>(m_events), 0u,
                   deadline.At(), CLOCK_MONOTONIC);
    }
    if (rc >= 0) return SleepResult::kWoken;
    switch (errno) {
      case EAGAIN:  // a word changed before the sleep began
      case EINTR:
        return SleepResult::kWoken;
      case ETIMEDOUT:
        return SleepResult::kTimedOut;
      default:
        return SleepResult::kFailed;
    }
  }

 private:
  bool TryClaimOne(size_t i) {
    EventState* state = m_states[i];
    const bool autoReset = state->autoReset != 0;
    uint32_t word = state->word.load();
    for (;;) {
      if (word & EventState::kSignalled) {
        if (!autoReset) return true;
        // Exactly one waiter consumes an auto-reset event; the losers see the word change.
        if (state->word.compare_exchange_weak(word, word & ~EventState::kSignalled)) return true;
        continue;
      }
      if (Generation(word) != m_generation[i]) {
        if (!autoReset) return true;
        uint32_t ticket = 1;
        if (state->pulseTicket.compare_exchange_strong(ticket, 0)) return true;
        // Another waiter took this pulse; wait for the next change from here on.
        m_generation[i] = Generation(word);
      }
      m_expected[i] = word;
      return false;
    }
  }

  size_t m_events;
  std::array<EventState*, kMaxWaitEvents> m_states{};
  std::array<bool, kMaxWaitEvents> m_shared{};
  std::array<uint32_t, kMaxWaitEvents> m_generation{};
  std::array<uint32_t, kMaxWaitEvents> m_expected{};
};

int WaitStates(std::span<EventState* const> states, std::span<const bool> shared,
               uint32_t timeoutMs, uint32_t coalesceMs) {
  const Deadline deadline(timeoutMs, coalesceMs);
  WaitSet set(states, shared);
  for (;;) {
    if (int index = set.TryClaim(); index >= 0) return index;
    if (timeoutMs == 0) return kWaitTimeout;
    switch (set.Sleep(deadline)) {
      case SleepResult::kWoken:
        continue;
      case SleepResult::kTimedOut:
        // An event set right at the deadline still counts.
        if (int index = set.TryClaim(); index >= 0) return index;
        return kWaitTimeout;
      case SleepResult::kFailed:
        return kWaitFailed;
    }
  }
}

}  // namespace

Event::Event(ResetMode mode, bool initiallySet)
    : m_state(nullptr), m_owned(std::make_unique<EventState>()) {
  InitEventState(*m_owned, mode == ResetMode::kAuto, initiallySet);
  m_state = m_owned.get();
}

Event::Event(EventState* shared, std::shared_ptr<void> keepAlive)
    : m_state(shared), m_mapping(std::move(keepAlive)) {}

Event::~Event() = default;

void Event::Set() {
  uint32_t before = m_state->word.fetch_or(EventState::kSignalled);
  if (before & EventState::kSignalled) return;  // nobody sleeps on a signalled word
  WakeAll(m_state, m_mapping != nullptr);
}

void Event::Reset() { m_state->word.fetch_and(~EventState::kSignalled); }

void Event::Pulse() {
  if (m_state->autoReset) m_state->pulseTicket.store(1);
  uint32_t word = m_state->word.load();
  while (!m_state->word.compare_exchange_weak(
      word, Generation(word) + EventState::kGenerationStep)) {
  }
  WakeAll(m_state, m_mapping != nullptr);
}

bool Event::Wait(uint32_t timeoutMs) {
  Event* self = this;
  return WaitForAny(std::span<Event* const>(&self, 1), timeoutMs) == 0;
}

bool Event::IsSet() const {
  return (m_state->word.load(std::memory_order_acquire) & EventState::kSignalled) != 0;
}

Event::ResetMode Event::Mode() const {
  return m_state->autoReset ? ResetMode::kAuto : ResetMode::kManual;
}

int WaitForAny(std::span<Event* const> events, uint32_t timeoutMs, uint32_t coalesceMs) {
  if (events.empty() || events.size() > kMaxWaitEvents) return kWaitFailed;
  std::array<EventState*, kMaxWaitEvents> states{};
  std::array<bool, kMaxWaitEvents> shared{};
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == nullptr) return kWaitFailed;
    states[i] = events[i]->m_state;
    shared[i] = events[i]->m_mapping != nullptr;
  }
  // However long it lasts, a wait for an event is no sign of a hung thread.
  const ParkedScope parked;
  return WaitStates(std::span(states.data(), events.size()),
                    std::span(shared.data(), events.size()), timeoutMs, coalesceMs);
}

}  // namespace platform
