#include "bridge/link/send_watch.h"

#include <algorithm>

void CSendWatch::Offering(uint32_t now) {
  // The first waiting message starts the clock; before it nothing was owed.
  if (m_waiting.fetch_add(1) == 0) m_lastProgress.store(now);
}

void CSendWatch::NotTaken() { m_waiting.fetch_sub(1); }

void CSendWatch::Completed(uint32_t now) {
  m_lastProgress.store(now);
  m_waiting.fetch_sub(1);
}

void CSendWatch::NewConnection(uint32_t now) { m_lastProgress.store(now); }

namespace {

// Signed: a completion on another thread may store a tick later than the caller's `now`.
int64_t Elapsed(uint32_t now, uint32_t since) { return static_cast<int32_t>(now - since); }

}  // namespace

bool CSendWatch::Stalled(uint32_t now) const {
  return m_waiting.load() > 0 && Elapsed(now, m_lastProgress.load()) >= m_stallMs;
}

uint32_t CSendWatch::MsUntilStalled(uint32_t now) const {
  if (m_waiting.load() == 0) return UINT32_MAX;
  const int64_t left = static_cast<int64_t>(m_stallMs) - Elapsed(now, m_lastProgress.load());
  return static_cast<uint32_t>(std::clamp<int64_t>(left, 0, m_stallMs));
}

uint32_t CSendWatch::CheckPeriodMs() const { return std::clamp<uint32_t>(m_stallMs / 4, 10, 1000); }
