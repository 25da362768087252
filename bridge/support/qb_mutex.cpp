#include "bridge/support/qb_mutex.h"

using Result = platform::Mutex::WaitResult;

QB_Mutex::QB_Mutex() : m_handle(std::make_unique<platform::Mutex>()) {}

QB_Mutex::QB_Mutex(std::unique_ptr<platform::Mutex> handle) : m_handle(std::move(handle)) {}

QB_Mutex::~QB_Mutex() = default;

bool QB_Mutex::Lock(uint32_t milliseconds) {
  if (m_handle == nullptr) return false;
  Result result = m_handle->Wait(milliseconds);
  if (result == Result::kAbandoned) {
    // Take it once more and give one back, so that the caller holds it exactly once. The
    // abandoned hold is already ours: a failing second wait must not leave it taken.
    Result again = m_handle->Wait(milliseconds);
    // This thread owns it since the abandoned wait, so the release cannot fail.
    (void)m_handle->Release();
    if (again != Result::kObtained && again != Result::kAbandoned) return false;
    result = Result::kObtained;
  }
  if (result != Result::kObtained) return false;
  ++m_holdCount;
  return true;
}

bool QB_Mutex::Unlock() {
  if (m_holdCount.load() <= 0 || m_handle == nullptr) return false;
  // Count down only after the release succeeded: a thread that holds nothing must not change
  // the count its owner relies on, even for a moment.
  if (!m_handle->Release()) return false;
  --m_holdCount;
  return true;
}
