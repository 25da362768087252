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
// waiter consumes them) and the time of the next idle notice. Neither is held while the other
// is taken. The callback, context, name and period are set before the thread starts and
// cleared after it ended.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "bridge/recorders/timed_lock.h"
#include "platform/annotated_mutex.h"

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
  void SetNextIdle(std::chrono::steady_clock::time_point at) EXCLUDES(m_signalLock);

  // True when the item was queued; false on a stopped worker, the item staying the caller's.
  [[nodiscard]] bool Post(void* item) EXCLUDES(m_queueLock, m_signalLock);

  // Ends and joins the thread; idempotent. Returns the items that were still queued.
  std::vector<void*> Stop() EXCLUDES(m_queueLock, m_signalLock);

  const std::string& Name() const { return m_name; }
  int32_t IdleTimeoutMs() const { return m_idleTimeoutMs; }

 private:
  void Run();
  // Waits for a stop, work or the next idle notice; false on a stop.
  [[nodiscard]] bool WaitForWork(bool& work, bool& idle) REQUIRES(m_signalLock);
  void DrainQueue() EXCLUDES(m_queueLock);
  bool IsRunningAndActive() EXCLUDES(m_queueLock);

  Callback m_callback = nullptr;  // set before the thread starts, cleared after it ended
  std::string m_name;
  void* m_context = nullptr;
  int32_t m_idleTimeoutMs = -1;

  TimedLock m_queueLock;
  bool m_running GUARDED_BY(m_queueLock) = false;
  bool m_active GUARDED_BY(m_queueLock) = false;
  std::deque<void*> m_queue GUARDED_BY(m_queueLock);

  platform::sync::Mutex m_signalLock;
  platform::sync::ConditionVariable m_signal;
  bool m_stopSignalled GUARDED_BY(m_signalLock) = false;
  bool m_workSignalled GUARDED_BY(m_signalLock) = false;
  std::chrono::steady_clock::time_point m_nextIdle GUARDED_BY(m_signalLock) =
      std::chrono::steady_clock::time_point::max();
  bool m_nextIdleChanged GUARDED_BY(m_signalLock) = false;

  std::thread m_thread;  // joined by Stop
};
