#pragma once
// Whether a thread still makes progress, for the service watchdog. A thread that owns a
// ThreadProgress attaches it on itself; from then on every wait of platform/event.h counts as
// parked and the time between two waits as busy. A thread is taken for stuck once it has been
// busy longer than a limit: a deadlock on a lock, an endless loop or a system call that never
// returns, never a long but ordinary wait for an event, however long that wait is.
//
// Threads: Attach and Detach on the thread itself; the waits mark it from that thread; any
// thread may read BusyFor. Ownership: the owner of the object keeps it alive for as long as a
// thread has it attached.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

class ThreadProgress {
 public:
  using Clock = std::chrono::steady_clock;

  ThreadProgress() = default;
  ThreadProgress(const ThreadProgress&) = delete;
  ThreadProgress& operator=(const ThreadProgress&) = delete;

  // The calling thread reports here from now on; it counts as busy from this moment. Returns
  // what was attached before (null when nothing).
  ThreadProgress* Attach();
  // The calling thread reports to `previous` again (null: to nothing). Its waits count for
  // nothing meanwhile, so its last state stays as it was.
  static void Restore(ThreadProgress* previous);
  // The attached object of the calling thread, or null.
  static ThreadProgress* Current();

  // Called by the waits of the calling thread.
  void Parked() { m_busySince.store(kParked, std::memory_order_relaxed); }
  void Resumed() { m_busySince.store(NowTicks(), std::memory_order_relaxed); }

  // How long the thread has been busy since its last wait; zero while it waits or before any
  // thread attached it.
  Clock::duration BusyFor(Clock::time_point now = Clock::now()) const;

 private:
  static constexpr int64_t kParked = INT64_MIN;
  static int64_t NowTicks() { return Clock::now().time_since_epoch().count(); }

  std::atomic<int64_t> m_busySince{kParked};
};

// Attaches the object to the calling thread for the life of the scope; at its end the thread
// counts as parked for good (it has ended its work) and reports to nothing.
class AttachedProgress {
 public:
  explicit AttachedProgress(ThreadProgress& progress) : m_progress(progress) { m_previous = progress.Attach(); }
  ~AttachedProgress() {
    m_progress.Parked();
    ThreadProgress::Restore(m_previous);
  }
  AttachedProgress(const AttachedProgress&) = delete;
  AttachedProgress& operator=(const AttachedProgress&) = delete;

 private:
  ThreadProgress& m_progress;
  ThreadProgress* m_previous = nullptr;
};

// Marks the calling thread parked for the life of the object, when it has a ThreadProgress.
class ParkedScope {
 public:
  ParkedScope() : m_progress(ThreadProgress::Current()) {
    if (m_progress != nullptr) m_progress->Parked();
  }
  ~ParkedScope() {
    if (m_progress != nullptr) m_progress->Resumed();
  }
  ParkedScope(const ParkedScope&) = delete;
  ParkedScope& operator=(const ParkedScope&) = delete;

 private:
  ThreadProgress* m_progress;
};

}  // namespace platform
