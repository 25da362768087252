#pragma once
// Windows-style events on Linux, one futex word each.
//
// Supported subset: manual- and auto-reset events, Set/Reset/Pulse, and a wait for any of up
// to 64 events with a time-out in milliseconds (WaitForMultipleObjects with bWaitAll = FALSE):
// the lowest signalled index wins, and an auto-reset event releases exactly one waiter, which
// consumes it. Waiting for all of several events is not supported. Pulse, like PulseEvent,
// releases the threads that wait at that moment (one for an auto-reset event) and leaves the
// event non-signalled; a thread that is about to wait may miss it, as on Windows.
//
// Unnamed events live in process memory. Named events (platform/named_object.h) keep the same
// word in shared memory, so a Set in one process wakes a waiter in another; one wait may mix
// both kinds.
//
// Threads: every operation may be called from any thread at any time; an Event must outlive
// the waits on it. Time-outs run on the monotonic clock and are not stretched by spurious
// wake-ups. An Event owns its state (unnamed) or shares the mapping that holds it (named).

#include <cstdint>
#include <memory>
#include <span>

namespace platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Results of WaitForAny besides the index of the signalled event.
inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

struct EventState;  // the shared word and its reset mode

class Event {
 public:
  enum class ResetMode { kManual, kAuto };

  // An unnamed event of this process.
  explicit Event(ResetMode mode, bool initiallySet = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  void Pulse();

  // Waits for this event alone: true when signalled (an auto-reset event is consumed).
  [[nodiscard]] bool Wait(uint32_t timeoutMs);

  // True when signalled, without waiting and without consuming it.
  bool IsSet() const;

  ResetMode Mode() const;

 private:
  friend int WaitForAny(std::span<Event* const> events, uint32_t timeoutMs, uint32_t coalesceMs);
  friend class NamedObjectAccess;
  Event(EventState* shared, std::shared_ptr<void> keepAlive);

  EventState* m_state;
  std::unique_ptr<EventState> m_owned;  // unnamed events only
  std::shared_ptr<void> m_mapping;      // named events: the shared-memory mapping
};

// Waits until one of the events is signalled or the time-out passes. Returns the index of the
// lowest signalled event, kWaitTimeout, or kWaitFailed (an empty span, more than 64 events,
// or a null entry — a missing handle makes the wait fail as on Windows). coalesceMs: the
// time-out ends on the next multiple of that many milliseconds of the monotonic clock
// (CoalescedDeadline in deadline.h), for periodic waits of many threads; 0 ends it exactly.
[[nodiscard]] int WaitForAny(std::span<Event* const> events, uint32_t timeoutMs, uint32_t coalesceMs = 0);

}  // namespace platform
