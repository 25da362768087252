#pragma once
// The five system-wide events through which the station software and the bridge watch each
// other, opened (or created) at process start. A handle that could not be opened stays null:
// setting and resetting skip it, a wait that includes it fails.

#include <memory>

#include "platform/event.h"

inline constexpr char kExitEventName[] = "QEN_ZEL_BRIDGE_EXIT_EVENT";
inline constexpr char kKeepaliveEventName[] = "QEN_ZEL_BRIDGE_KEEPALIVE_EVENT";
inline constexpr char kReadyEventName[] = "QEN_ZEL_BRIDGE_READY_EVENT";
inline constexpr char kServiceStartEventName[] = "QEN_ZEL_SERVICE_START_EVENT";
inline constexpr char kServiceUpdateEventName[] = "QEN_ZEL_SERVICE_UPDATE_EVENT";
inline constexpr char kInstanceMutexName[] = "_QEN_Zonal_Events_Link_Bridge";

struct BridgeEvents {
  std::unique_ptr<platform::Event> exit;           // manual reset
  std::unique_ptr<platform::Event> keepalive;      // automatic
  std::unique_ptr<platform::Event> ready;          // manual
  std::unique_ptr<platform::Event> serviceStart;   // manual
  std::unique_ptr<platform::Event> serviceUpdate;  // automatic
};

inline void SetEvent(const std::unique_ptr<platform::Event>& event) {
  if (event) event->Set();
}
inline void ResetEvent(const std::unique_ptr<platform::Event>& event) {
  if (event) event->Reset();
}
// A 100 ms poll; a missing event counts as not signalled.
inline bool PollEvent(const std::unique_ptr<platform::Event>& event) {
  return event && event->Wait(100);
}
