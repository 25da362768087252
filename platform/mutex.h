#pragma once
// A Windows-style mutex on Linux: a robust, recursive pthread mutex.
//
// Supported subset: ownership by a thread, taken again by its owner (each Wait needs one
// Release), a wait with a time-out in milliseconds, and abandonment: when the owning thread
// ends (or its process dies) without releasing, the next Wait obtains the mutex and reports
// kAbandoned. Not supported: waiting on a mutex together with events, handle duplication.
// Unlike a Windows handle, destroying a Mutex gives back the holds of the destroying thread
// (a held robust mutex must not vanish from under its owner); destroying it while another
// thread holds it is a bug, as with std::mutex.
//
// Unnamed mutexes live in process memory; named ones (platform/named_object.h) are
// process-shared in shared memory, one mapping per process shared by all its handles.
//
// Threads: any thread may Wait and Release; the Mutex must outlive those calls.

#include <cstdint>
#include <memory>

#include "platform/event.h"  // kInfinite

namespace platform {

struct MutexState;

class Mutex {
 public:
  enum class WaitResult { kObtained, kAbandoned, kTimeout, kFailed };

  // An unnamed mutex of this process, not owned.
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits at most timeoutMs (kInfinite allowed). kObtained and kAbandoned both leave the
  // calling thread owning the mutex once more.
  [[nodiscard]] WaitResult Wait(uint32_t timeoutMs);

  // Gives back one ownership; false when the calling thread does not own it.
  [[nodiscard]] bool Release();

 private:
  friend class NamedObjectAccess;
  Mutex(MutexState* shared, std::shared_ptr<void> keepAlive);

  MutexState* m_state;                  // null when the system refused to make the mutex
  std::unique_ptr<MutexState> m_owned;  // unnamed mutexes only
  std::shared_ptr<void> m_mapping;      // named mutexes: the shared-memory mapping
};

}  // namespace platform
