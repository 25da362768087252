#pragma once
// The memory that all request bodies being received may hold together. A connection takes its
// share before the bytes arrive and gives it back once the body has been handed on or dropped.
//
// Threads: any thread; the count is atomic. Owned by the listener engine, which outlives every
// connection that holds a share.

#include <atomic>
#include <cstddef>

namespace listener {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t totalBytes) : m_total(totalBytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` when that many are still free; false (nothing taken) otherwise.
  [[nodiscard]] bool TryTake(std::size_t bytes) {
    std::size_t used = m_used.load(std::memory_order_relaxed);
    do {
      if (bytes > m_total - used) return false;
    } while (!m_used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t bytes) { m_used.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t InUse() const { return m_used.load(std::memory_order_relaxed); }

 private:
  const std::size_t m_total;
  std::atomic<std::size_t> m_used{0};
};

}  // namespace listener
