// Compiled with the analysis on, once per case: each case is a fault the analysis must report
// (the test names the message), and "none" is the same code without a fault, which must compile.
#include "platform/annotated_mutex.h"
#include "platform/thread_role.h"

using platform::sync::ConditionVariable;
using platform::sync::Mutex;
using platform::sync::MutexLock;
using platform::sync::ThreadRole;

class Counter {
 public:
  void Bump() EXCLUDES(m_lock) {
    MutexLock held(m_lock);
    BumpLocked();
  }

  int Read() {
#ifdef CASE_UNGUARDED_READ
    return m_count;
#else
    MutexLock held(m_lock);
    return m_count;
#endif
  }

  void Reset() {
#ifdef CASE_UNGUARDED_WRITE
    m_count = 0;
#else
    MutexLock held(m_lock);
    m_count = 0;
#endif
  }

  void BumpTwice() {
    Bump();
#ifdef CASE_MISSING_REQUIRES
    BumpLocked();
#else
    MutexLock held(m_lock);
    BumpLocked();
#endif
  }

  void BumpWithLockHeld() {
    MutexLock held(m_lock);
    BumpLocked();
#ifdef CASE_CALL_EXCLUDED
    Bump();
#endif
  }

  void WriteAfterLettingGo() {
    MutexLock held(m_lock);
    m_count = 1;
    held.unlock();
#ifdef CASE_AFTER_UNLOCK
    m_count = 2;
#endif
  }

  void AwaitPositive() {
#ifdef CASE_WAIT_WITHOUT_LOCK
    m_changed.Wait(m_lock);
#else
    MutexLock held(m_lock);
    while (m_count <= 0) m_changed.Wait(m_lock);
#endif
  }

  // The worker's entry point claims its role; its own functions require it.
  void OnWorker() {
    m_worker.Assume();
    WorkerStep();
  }
  void FromAnyThread() {
#ifdef CASE_ROLE
    ++m_steps;
#endif
  }

 private:
  void BumpLocked() REQUIRES(m_lock) { ++m_count; }
  void WorkerStep() REQUIRES(m_worker) { ++m_steps; }

  Mutex m_lock;
  ConditionVariable m_changed;
  int m_count GUARDED_BY(m_lock) = 0;
  ThreadRole m_worker;
  int m_steps GUARDED_BY(m_worker) = 0;
};

int main() {
  Counter counter;
  counter.Bump();
  counter.BumpTwice();
  counter.BumpWithLockHeld();
  counter.WriteAfterLettingGo();
  counter.OnWorker();
  counter.FromAnyThread();
  counter.Reset();
  return counter.Read();
}
