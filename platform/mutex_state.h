#pragma once
// The state behind one platform::Mutex: a robust, recursive pthread mutex, in process memory
// (unnamed) or in a shared-memory object (named, then also process-shared).

#include <pthread.h>

namespace platform {

struct MutexState {
  pthread_mutex_t mutex;
};

// Puts a fresh, unowned mutex in place (also over the remains of one whose users all died).
// False when the system refuses.
[[nodiscard]] bool InitMutexState(MutexState& state, bool processShared);

// True when the calling thread holds the mutex.
bool OwnedByCaller(const MutexState& state);

// Gives back every hold the calling thread has. A robust mutex sits on its owner's list of
// held mutexes until released, so its memory must not go away while the thread holds it.
void ReleaseHeldByCaller(MutexState& state);

}  // namespace platform
