#include "platform/mutex.h"

#include <linux/futex.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/deadline.h"
#include "platform/event.h"
#include "platform/mutex_state.h"

// gcc says it builds for the thread checker with __SANITIZE_THREAD__, clang 14 only through
// __has_feature.
#if defined(__SANITIZE_THREAD__)
#define QB_THREAD_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QB_THREAD_CHECKED 1
#endif
#endif

#if defined(QB_THREAD_CHECKED)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {
namespace {

// pthread_mutex_clocklock, announced to the thread checker, which does not intercept it.
int ClockLock(pthread_mutex_t* mutex, const timespec* deadline) {
#if defined(QB_THREAD_CHECKED)
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline);
  bool locked = rc == 0 || rc == EOWNERDEAD;
  __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed),
                         0);
  return rc;
#else
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline);
#endif
}

}  // namespace

bool InitMutexState(MutexState& state, bool processShared) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_setpshared(&attr, processShared ? PTHREAD_PROCESS_SHARED
                                                              : PTHREAD_PROCESS_PRIVATE) == 0 &&
            pthread_mutex_init(&state.mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

bool OwnedByCaller(const MutexState& state) {
  // A robust mutex's lock word is a robust futex: its low bits are the owner's thread id,
  // which the kernel clears when the owner dies, so a reused id never inherits ownership.
  // Asking first keeps us from unlocking what we do not hold (EPERM, but an error for the
  // thread checker).
  int word = __atomic_load_n(&state.mutex.__data.__lock, __ATOMIC_RELAXED);
  return (static_cast<unsigned>(word) & FUTEX_TID_MASK) == static_cast<unsigned>(gettid());
}

void ReleaseHeldByCaller(MutexState& state) {
  while (OwnedByCaller(state) && pthread_mutex_unlock(&state.mutex) == 0) {
  }
}

Mutex::Mutex() : m_state(nullptr), m_owned(std::make_unique<MutexState>()) {
  if (InitMutexState(*m_owned, false)) {
    m_state = m_owned.get();
  } else {
    m_owned.reset();
  }
}

Mutex::Mutex(MutexState* shared, std::shared_ptr<void> keepAlive)
    : m_state(shared), m_mapping(std::move(keepAlive)) {}

Mutex::~Mutex() {
  if (m_owned == nullptr) return;  // a named mutex is released when its mapping goes
  ReleaseHeldByCaller(*m_owned);
  pthread_mutex_destroy(&m_owned->mutex);
}

Mutex::WaitResult Mutex::Wait(uint32_t timeoutMs) {
  if (m_state == nullptr) return WaitResult::kFailed;
  // Try first: the usual uncontended case needs no clock, and the thread checker follows
  // trylock (also through an abandonment), which it cannot do for clocklock.
  int rc = pthread_mutex_trylock(&m_state->mutex);
  if (rc == EBUSY) {
    if (timeoutMs == 0) return WaitResult::kTimeout;
    if (timeoutMs == kInfinite) {
      rc = pthread_mutex_lock(&m_state->mutex);
    } else {
      const timespec deadline = MonotonicDeadline(timeoutMs);
      rc = ClockLock(&m_state->mutex, &deadline);
    }
  }
  switch (rc) {
    case 0:
      return WaitResult::kObtained;
    case ETIMEDOUT:
      return WaitResult::kTimeout;
    case EOWNERDEAD:
      // The owner died holding it: we own it now; mark it usable again for everyone.
      if (pthread_mutex_consistent(&m_state->mutex) != 0) {
        pthread_mutex_unlock(&m_state->mutex);
        return WaitResult::kFailed;
      }
      return WaitResult::kAbandoned;
    default:
      return WaitResult::kFailed;
  }
}

bool Mutex::Release() {
  return m_state != nullptr && OwnedByCaller(*m_state) &&
         pthread_mutex_unlock(&m_state->mutex) == 0;
}

}  // namespace platform
