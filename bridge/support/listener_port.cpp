/*
 * Keeps one setting behind a mutex and copies it whole, so port and enabled flag stay matched.
 */
#include "bridge/support/listener_port.h"

#include <mutex>

namespace {

std::mutex g_lock;
ListenerPortSetting g_setting;  // guarded by g_lock

}  // namespace

void SetListenerPortSetting(ListenerPortSetting setting) {
  std::lock_guard lock(g_lock);
  g_setting = setting;
}

ListenerPortSetting GetListenerPortSetting() {
  std::lock_guard lock(g_lock);
  return g_setting;
}
