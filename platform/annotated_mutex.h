#pragma once
// Mutexes the compiler checks (platform/thread_annotations.h): a member says which one guards
// it, and clang's analysis tells every access made without it.
//
// - Mutex: a plain mutex; the one to use. Meets Lockable, so std::unique_lock and
//   std::condition_variable_any take it too (the analysis does not follow those).
// - RecursiveMutex: for the rare lock that a holder must be able to take again; say why where
//   one is used. The analysis treats it as a plain one: it warns when one function takes it
//   twice, not when a callee takes it again.
// - MutexLock: holds a mutex for its scope; unlock() and lock() let go and take it again within
//   the scope, and it meets BasicLockable for std::condition_variable_any.
// - ConditionVariable: waits on a Mutex the caller holds (checked); the wait lets the mutex go
//   and holds it again on return. The waited-for condition is a loop in the caller, where the
//   analysis sees the lock held (a predicate lambda would be analysed as holding nothing).
//
// Threads: any. Unnamed objects of this process only; the process-shared Windows-style mutex
// is platform/mutex.h.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform::sync {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_native.lock(); }
  void unlock() RELEASE() { m_native.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return m_native.try_lock(); }

  // For code the analysis cannot follow from the holder: a library's callback made from inside
  // a call its caller made with this mutex held.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class ConditionVariable;
  std::mutex m_native;
};

class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { m_native.lock(); }
  void unlock() RELEASE() { m_native.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return m_native.try_lock(); }

 private:
  std::recursive_mutex m_native;
};

template <typename LockType>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(LockType& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~MutexLock() RELEASE() {
    if (m_held) m_mutex.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    m_mutex.unlock();
    m_held = false;
  }
  void lock() ACQUIRE() {
    m_mutex.lock();
    m_held = true;
  }

 private:
  LockType& m_mutex;
  bool m_held = true;
};

template <typename LockType>
MutexLock(LockType&) -> MutexLock<LockType>;

class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Lets the mutex go until notified (or woken spuriously) and takes it again.
  void Wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock native(mutex.m_native, std::adopt_lock);
    m_native.wait(native);
    native.release();
  }

  // The same, until `deadline` at the latest; false when the deadline passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
    std::unique_lock native(mutex.m_native, std::adopt_lock);
    const bool notified = m_native.wait_until(native, deadline) == std::cv_status::no_timeout;
    native.release();
    return notified;
  }

  void NotifyOne() { m_native.notify_one(); }
  void NotifyAll() { m_native.notify_all(); }

 private:
  std::condition_variable m_native;
};

}  // namespace platform::sync
