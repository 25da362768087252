#pragma once
// A lock that can be waited for with a limit, made of a mutex and a condition variable.
// std::timed_mutex would do the same, but its timed wait goes through a C library call that
// thread checkers do not all model, so they would see the data it guards as raced.
//
// Threads: any; a holder must not lock it again. Meets the Lockable requirements, so
// std::lock_guard and std::unique_lock take it.
// Locks: m_state guards m_held; the lock itself guards whatever its owner says.

#include <chrono>
#include <condition_variable>
#include <mutex>

class TimedLock {
 public:
  void lock() {
    std::unique_lock state(m_state);
    m_released.wait(state, [this] { return !m_held; });
    m_held = true;
  }

  [[nodiscard]] bool try_lock() {
    std::lock_guard state(m_state);
    if (m_held) return false;
    m_held = true;
    return true;
  }

  // False when the lock was not had within the limit.
  [[nodiscard]] bool try_lock_for(std::chrono::milliseconds limit) {
    std::unique_lock state(m_state);
    if (!m_released.wait_for(state, limit, [this] { return !m_held; })) return false;
    m_held = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard state(m_state);
      m_held = false;
    }
    m_released.notify_one();
  }

 private:
  std::mutex m_state;
  std::condition_variable m_released;
  bool m_held = false;  // guarded by m_state
};
