#pragma once
// A queue-driven worker thread: the owner posts opaque items, the thread hands them one by one,
// in posting order, to the owner's callback; when nothing arrives for a second it calls the same
// callback with an idle notice, which owners use for periodic upkeep. An owner whose upkeep has
// deadlines of its own creates the worker without the periodic notice and names the time of the
// next one (SetNextIdle), so that an idle worker sleeps until something falls due.
//
// Threads: Create, Post and Stop may be called from any thread except that Stop must not be
// called from the callback (it joins the thread). The callback runs on the worker thread only,
// never while the queue lock is held, and never overlaps itself.
// Ownership: the queue does not own its items. Items still queued at Stop are handed back to
// the caller of Stop; an item whose Post returned false stays with the caller.
// Locks: m_queueLock guards m_queue and the running/active flags as Post sees them;
// m_signalLock guards the wake-up flags (the stop and work "events", auto-reset: the single
// waiter consumes them) and the time of the next idle notice.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/recorders/timed_lock.h"

class CWorkerThread {
 public:
  enum : int { kReasonIdle = 0, kReasonItem = 1 };
  using Callback = void (*)(int reason, void* context, void* item);

  static constexpr int32_t kIdleTimeoutMs = 1000;
  // Create's idleTimeoutMs for a worker that gives idle notices only when SetNextIdle asks.
  static constexpr int32_t kNoPeriodicIdle = -1;
  // How long the thread waits for the queue lock before giving up a wake-up.
  static constexpr int32_t kQueueLockWaitMs = 100;

  CWorkerThread() = default;
  virtual ~CWorkerThread();
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;

  // Starts the thread; false (and stopped) when it cannot. May be called again after Stop.
  // idleTimeoutMs: the period of the idle notice when nothing arrives, or kNoPeriodicIdle.
  [[nodiscard]] bool Create(std::string name, void* context, Callback callback,
                            int32_t idleTimeoutMs = kIdleTimeoutMs);

  // Without the periodic notice: the next idle notice comes at `at` (at the next point of the
  // tick grid, so that the notices of many workers come together), or never for
  // time_point::max(). Each notice uses up the time named; the owner names the next one, as a
  // rule from its callback. Any thread.
  void SetNextIdle(std::chrono::steady_clock::time_point at);

  // True when the item was queued; false on a stopped worker, the item staying the caller's.
  [[nodiscard]] bool Post(void* item);

  // Ends and joins the thread; idempotent. Returns the items that were still queued.
  std::vector<void*> Stop();

  const std::string& Name() const { return m_name; }
  int32_t IdleTimeoutMs() const { return m_idleTimeoutMs; }

 private:
  void Run();
  // Waits for a stop, work or the next idle notice; false on a stop. m_signalLock held.
  [[nodiscard]] bool WaitForWork(std::unique_lock<std::mutex>& lock, bool& work, bool& idle);
  void DrainQueue();
  bool IsRunningAndActive();

  Callback m_callback = nullptr;  // set before the thread starts, cleared after it ended
  std::string m_name;
  void* m_context = nullptr;
  int32_t m_idleTimeoutMs = -1;

  TimedLock m_queueLock;
  bool m_running = false;  // guarded by m_queueLock
  bool m_active = false;   // guarded by m_queueLock
  std::deque<void*> m_queue;

  std::mutex m_signalLock;
  std::condition_variable m_signal;
  bool m_stopSignalled = false;  // guarded by m_signalLock
  bool m_workSignalled = false;  // guarded by m_signalLock
  std::chrono::steady_clock::time_point m_nextIdle = std::chrono::steady_clock::time_point::max();  // m_signalLock
  bool m_nextIdleChanged = false;  // guarded by m_signalLock

  std::thread m_thread;  // joined by Stop
};
