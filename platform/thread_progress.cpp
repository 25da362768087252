/*
 * Keeps one pointer per thread to the object its waits report to, and turns that object's stored
 * start tick into a busy time.
 */
#include "platform/thread_progress.h"

namespace platform {
namespace {

thread_local ThreadProgress* t_current = nullptr;

}  // namespace

ThreadProgress* ThreadProgress::Attach() {
  ThreadProgress* previous = t_current;
  t_current = this;
  Resumed();
  return previous;
}

void ThreadProgress::Restore(ThreadProgress* previous) { t_current = previous; }

ThreadProgress* ThreadProgress::Current() { return t_current; }

ThreadProgress::Clock::duration ThreadProgress::BusyFor(Clock::time_point now) const {
  const int64_t since = m_busySince.load(std::memory_order_relaxed);
  if (since == kParked) return Clock::duration::zero();
  const Clock::duration busy = now.time_since_epoch() - Clock::duration(since);
  // Negative when the thread resumed after the caller took now; that counts as not busy.
  return busy > Clock::duration::zero() ? busy : Clock::duration::zero();
}

}  // namespace platform
