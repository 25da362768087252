#pragma once
// The process-wide port of the embedded HTTP listener, on which recorders push their alarms.
// The service start writes it; a link reads it when it creates a client that needs pushes.
// Any thread may read or write it.

#include <cstdint>

inline constexpr int32_t kDefaultListenerPortSetting = 24000;

struct ListenerPortSetting {
  int32_t port = kDefaultListenerPortSetting;
  int32_t enabled = 1;
};

void SetListenerPortSetting(ListenerPortSetting setting);
ListenerPortSetting GetListenerPortSetting();
