#pragma once
// A lock that can be waited for with a limit, made of a mutex and a condition variable.
// std::timed_mutex would do the same, but its timed wait goes through a C library call that
// thread checkers do not all model, so they would see the data it guards as raced.
//
// Threads: any; a holder must not lock it again. Meets the Lockable requirements, so
// std::lock_guard and std::unique_lock take it; platform::sync::MutexLock takes it with the
// lock annotations checked.
// Locks: m_state guards m_held; the lock itself guards whatever its owner says (GUARDED_BY).

#include <chrono>

#include "platform/annotated_mutex.h"

class CAPABILITY("mutex") TimedLock {
 public:
  void lock() ACQUIRE() {
    platform::sync::MutexLock state(m_state);
    while (m_held) m_released.Wait(m_state);
    m_held = true;
  }

  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) {
    platform::sync::MutexLock state(m_state);
    if (m_held) return false;
    m_held = true;
    return true;
  }

  // False when the lock was not had within the limit.
  [[nodiscard]] bool try_lock_for(std::chrono::milliseconds limit) TRY_ACQUIRE(true) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    platform::sync::MutexLock state(m_state);
    while (m_held) {
      if (!m_released.WaitUntil(m_state, deadline) && m_held) return false;
    }
    m_held = true;
    return true;
  }

  void unlock() RELEASE() {
    {
      platform::sync::MutexLock state(m_state);
      m_held = false;
    }
    m_released.NotifyOne();
  }

 private:
  platform::sync::Mutex m_state;
  platform::sync::ConditionVariable m_released;
  bool m_held GUARDED_BY(m_state) = false;
};
