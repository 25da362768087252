/*
 * Hands queued pointers to a callback one at a time on a worker thread and gives idle notices in
 * between. Post queues the item and then raises a wake-up flag; Run sleeps in WaitForWork until a
 * flag or a deadline ends the wait, then empties the queue through DrainQueue or gives the idle
 * notice. Stop closes the queue to new items, signals and joins the thread, and only then collects
 * what is left.
 */
#include "bridge/recorders/worker_thread.h"

#include <pthread.h>

#include <chrono>

#include "platform/deadline.h"

using platform::sync::MutexLock;

CWorkerThread::~CWorkerThread() { Stop(); }

bool CWorkerThread::Create(std::string name, void* context, Callback callback,
                           int32_t idleTimeoutMs) {
  if (m_thread.joinable()) Stop();
  if (idleTimeoutMs == kNoPeriodicIdle) {
    m_idleTimeoutMs = kNoPeriodicIdle;
  } else {
    // Zero and negative periods other than -1 fall back to the default: 250 stays 250, 0 becomes
    // 1000.
    m_idleTimeoutMs = idleTimeoutMs > 0 ? idleTimeoutMs : kIdleTimeoutMs;
  }
  m_callback = callback;
  m_name = std::move(name);
  m_context = context;
  {
    MutexLock lock(m_queueLock);
    m_running = true;
    m_active = true;
  }
  {
    MutexLock lock(m_signalLock);
    m_stopSignalled = false;
    m_workSignalled = false;
    // A time named by SetNextIdle before this point is lost, so the owner names it once Create has
    // returned or from the callback.
    m_nextIdle = std::chrono::steady_clock::time_point::max();
    m_nextIdleChanged = false;
  }
  try {
    m_thread = std::thread([this] { Run(); });
    // Seen in top -H and perf: the kernel keeps 15 characters.
    pthread_setname_np(m_thread.native_handle(), m_name.substr(0, 15).c_str());
  } catch (const std::system_error&) {
    Stop();
    return false;
  }
  return true;
}

bool CWorkerThread::Post(void* item) {
  {
    MutexLock lock(m_queueLock);
    if (!m_running || !m_active) return false;
    m_queue.push_back(item);
  }
  {
    MutexLock lock(m_signalLock);
    // Raised only after the item is in the queue: a worker woken earlier could use up the flag,
    // find nothing and sleep on. Three quick posts may leave a single flag, which is why
    // DrainQueue loops.
    m_workSignalled = true;
  }
  m_signal.NotifyOne();
  return true;
}

std::vector<void*> CWorkerThread::Stop() {
  {
    MutexLock lock(m_queueLock);
    // From here Post refuses, so the list taken after the join is complete.
    m_running = false;
    m_active = false;
  }
  if (m_thread.joinable()) {
    {
      MutexLock lock(m_signalLock);
      m_stopSignalled = true;
    }
    m_signal.NotifyOne();
    m_thread.join();
  }
  std::vector<void*> left;
  {
    MutexLock lock(m_queueLock);
    left.assign(m_queue.begin(), m_queue.end());
    m_queue.clear();
  }
  m_idleTimeoutMs = 0;
  m_callback = nullptr;
  m_name.clear();
  m_context = nullptr;
  return left;
}

bool CWorkerThread::IsRunningAndActive() {
  MutexLock lock(m_queueLock);
  return m_running && m_active;
}

void CWorkerThread::SetNextIdle(std::chrono::steady_clock::time_point at) {
  {
    MutexLock lock(m_signalLock);
    if (at == m_nextIdle) return;
    m_nextIdle = at;
    m_nextIdleChanged = true;
  }
  m_signal.NotifyOne();
}

bool CWorkerThread::WaitForWork(bool& work, bool& idle) {
  if (m_idleTimeoutMs != kNoPeriodicIdle) {
    // The idle notices of many workers end together on a grid: one timer wakes them all.
    const auto deadline = platform::CoalescedDeadline(std::chrono::milliseconds(m_idleTimeoutMs),
                                                      std::chrono::milliseconds(platform::kTickGridMs));
    while (!m_stopSignalled && !m_workSignalled) {
      if (!m_signal.WaitUntil(m_signalLock, deadline)) break;
    }
    idle = !m_workSignalled;
  } else {
    // A SetNextIdle made before this wait is already in m_nextIdle, read under the same lock. One
    // made during the wait ends it with neither work nor idle set, and Run comes straight back to
    // wait for the new time.
    m_nextIdleChanged = false;
    const auto at = m_nextIdle;
    if (at == std::chrono::steady_clock::time_point::max()) {
      while (!m_stopSignalled && !m_workSignalled && !m_nextIdleChanged) m_signal.Wait(m_signalLock);
    } else {
      const auto deadline = platform::NextGridPoint(at, std::chrono::milliseconds(platform::kTickGridMs));
      while (!m_stopSignalled && !m_workSignalled && !m_nextIdleChanged) {
        if (!m_signal.WaitUntil(m_signalLock, deadline)) break;
      }
    }
    idle = !m_workSignalled && !m_nextIdleChanged && std::chrono::steady_clock::now() >= m_nextIdle;
    // The owner names the next one.
    if (idle) m_nextIdle = std::chrono::steady_clock::time_point::max();
  }
  // Stop wins over work, as the lower of the two waited-for events.
  if (m_stopSignalled) return false;
  work = m_workSignalled;
  m_workSignalled = false;
  return true;
}

void CWorkerThread::Run() {
  for (;;) {
    bool work = false;
    bool idle = false;
    {
      MutexLock lock(m_signalLock);
      if (!WaitForWork(work, idle)) return;
    }
    // Stop lowers these flags before it raises its signal; in that gap the worker goes back to
    // WaitForWork, which returns false once the signal is there.
    if (!IsRunningAndActive()) continue;
    if (work) {
      DrainQueue();
    } else if (idle && m_callback) {
      m_callback(kReasonIdle, m_context, nullptr);
    }
  }
}

void CWorkerThread::DrainQueue() {
  for (;;) {
    void* item = nullptr;
    bool running = false;
    if (m_queueLock.try_lock_for(std::chrono::milliseconds(kQueueLockWaitMs))) {
      running = m_running && m_active;
      if (running && !m_queue.empty()) {
        item = m_queue.front();
        m_queue.pop_front();
      }
      // Released before the callback runs, so the callback may Post to its own worker.
      m_queueLock.unlock();
    }
    // Without an item (empty queue or lock not had in time) wait for the next wake-up.
    if (!item) return;
    if (m_callback) m_callback(kReasonItem, m_context, item);
    if (!IsRunningAndActive()) return;
  }
}
