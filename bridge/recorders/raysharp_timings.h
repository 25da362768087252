#pragma once
// The periods and waits of a Raysharp-family client, in milliseconds. The defaults are the
// design's values; tests give short ones so that a back-off or a pace takes milliseconds.

#include <cstdint>

struct RaysharpTimings {
  uint32_t heartbeatMs = 5000;        // the session's heartbeat, checked before each event check
  uint32_t storageQueryMs = 30000;    // a periodic disk query
  uint32_t eventCheckPaceMs = 1000;   // an event check answered sooner with nothing new waits this long
  uint32_t requestTimeoutMs = 15000;  // every request but login and logout; bounds the long poll too
  uint32_t loginTimeoutMs = 10000;    // login and logout requests
  uint32_t firstLoginRetryMs = 5000;  // the pause after a failed session, doubled per failure...
  // ...up to this: a recorder that was away (a reboot) has its alarms flowing again soon after
  // it answers...
  uint32_t longestLoginRetryMs = 15000;
  uint32_t longestRefusedLoginRetryMs = 60000;  // ...or this while it refuses the login itself
  uint32_t idleTickMs = 1000;         // the worker's upkeep (login retries, paced checks)
};
