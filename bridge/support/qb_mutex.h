#pragma once
// QB_Mutex: a lock over a system mutex that its owning thread may take again; it counts the
// holds it has given out. The instance lock of the application is one over the named mutex
// (OpenNamedMutex), the HTTP listener's table lock an unnamed one.
//
// Threads: any thread may Lock and Unlock; a hold belongs to the thread that took it, and
// Unlock from any other thread fails without changing anything. The hold count is atomic.
// Owns its mutex handle; destroying it closes the handle (platform::Mutex gives back the
// destroying thread's holds).

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/mutex.h"

class QB_Mutex {
 public:
  // A new unnamed mutex, not owned.
  QB_Mutex();
  // Takes over a mutex from OpenNamedMutex; a null handle makes Lock and Unlock fail.
  explicit QB_Mutex(std::unique_ptr<platform::Mutex> handle);
  virtual ~QB_Mutex();
  QB_Mutex(const QB_Mutex&) = delete;
  QB_Mutex& operator=(const QB_Mutex&) = delete;

  // Waits at most `milliseconds` (platform::kInfinite allowed). A mutex whose owner ended
  // without releasing it counts as obtained and is then held exactly once.
  virtual bool Lock(uint32_t milliseconds);
  // Gives back one hold; false when this object gave out none or the caller holds none.
  virtual bool Unlock();

 private:
  std::atomic<int32_t> m_holdCount{0};
  std::unique_ptr<platform::Mutex> m_handle;  // null when making or opening it failed
};
