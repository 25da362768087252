/*
 * Holds one replaceable callback and forwards window messages to it.
 */
#include "bridge/support/window_messages.h"

#include <mutex>

namespace {

std::mutex g_posterLock;
MainWindowPoster g_poster;  // guarded by g_posterLock

}  // namespace

void SetMainWindowPoster(MainWindowPoster poster) {
  std::lock_guard lock(g_posterLock);
  g_poster = std::move(poster);
}

// The poster runs under the lock, so it must not call either function here, or it deadlocks.
bool PostToMainWindow(uint32_t message, uint64_t wParam, int64_t lParam) {
  std::lock_guard lock(g_posterLock);
  if (!g_poster) return false;
  g_poster(message, wParam, lParam);
  return true;
}
