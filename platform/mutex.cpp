#include "platform/mutex.h"

#include <cerrno>
#include <ctime>

#include "platform/event.h"
#include "platform/mutex_state.h"

namespace platform {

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

void ReleaseHeldByCaller(MutexState& state) {
  // A recursive mutex refuses (EPERM) once the caller no longer owns it.
  while (pthread_mutex_unlock(&state.mutex) == 0) {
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
  int rc;
  if (timeoutMs == 0) {
    rc = pthread_mutex_trylock(&m_state->mutex);
    if (rc == EBUSY) return WaitResult::kTimeout;
  } else if (timeoutMs == kInfinite) {
    rc = pthread_mutex_lock(&m_state->mutex);
  } else {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_clocklock(&m_state->mutex, CLOCK_MONOTONIC, &deadline);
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
  return m_state != nullptr && pthread_mutex_unlock(&m_state->mutex) == 0;
}

}  // namespace platform
