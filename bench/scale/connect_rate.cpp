/*
 * Turns a running total of connections into a peak rate. A sampler thread reads the total about
 * once a second and keeps the highest rate under m_lock, until the owner starts a new window or
 * destroys the object.
 */
#include "bench/scale/connect_rate.h"

#include <algorithm>
#include <chrono>

namespace scalebench {

ConnectRate::ConnectRate(std::function<uint64_t()> count) : m_count(std::move(count)), m_thread([this] { Run(); }) {}

ConnectRate::~ConnectRate() {
  {
    std::lock_guard lock(m_lock);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void ConnectRate::Restart() {
  std::lock_guard lock(m_lock);
  m_peak = 0;
}

uint64_t ConnectRate::Peak() const {
  std::lock_guard lock(m_lock);
  return m_peak;
}

uint64_t ConnectRate::Total() { return m_count(); }

void ConnectRate::Run() {
  using Clock = std::chrono::steady_clock;
  uint64_t last = Total();
  auto at = Clock::now();
  std::unique_lock lock(m_lock);
  for (;;) {
    if (m_wake.wait_until(lock, at + std::chrono::seconds(1), [this] { return m_stopping; })) return;
    // The count is asked for without the lock, so a slow reply does not hold up Peak or Restart.
    lock.unlock();
    uint64_t now = Total();
    auto sampledAt = Clock::now();
    double seconds = std::chrono::duration<double>(sampledAt - at).count();
    lock.lock();
    // Dividing by the real interval corrects a late sample: 300 connections in 1.5 s count as 200.
    // A total that fell is skipped, as the unsigned difference would wrap.
    if (now >= last && seconds > 0) {
      m_peak = std::max(m_peak, static_cast<uint64_t>(static_cast<double>(now - last) / seconds + 0.5));
    }
    last = now;
    at = sampledAt;
  }
}

}  // namespace scalebench
