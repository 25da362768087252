#pragma once
// A Windows-style mutex: recursive, owned by a thread, with a timed wait. A mutex whose owner
// ended without releasing it is "abandoned": the next wait obtains it and reports that.
//
// Unnamed mutexes live in process memory; named ones (platform/named_object.h) are robust,
// process-shared pthread mutexes in shared memory.

#include <cstdint>
#include <memory>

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
  WaitResult Wait(uint32_t timeoutMs);

  // Gives back one ownership; false when the calling thread does not own it.
  bool Release();

 private:
  friend class NamedObjectAccess;
  Mutex(MutexState* shared, std::shared_ptr<void> keepAlive);

  MutexState* m_state;
  std::unique_ptr<MutexState> m_owned;
  std::shared_ptr<void> m_mapping;
};

}  // namespace platform
