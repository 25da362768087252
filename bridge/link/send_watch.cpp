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

bool CSendWatch::Stalled(uint32_t now) const {
  // Signed: a completion on another thread may store a tick later than the caller's `now`.
  auto elapsed = static_cast<int32_t>(now - m_lastProgress.load());
  return m_waiting.load() > 0 && elapsed >= static_cast<int32_t>(m_stallMs);
}

uint32_t CSendWatch::CheckPeriodMs() const { return std::clamp<uint32_t>(m_stallMs / 4, 10, 1000); }
