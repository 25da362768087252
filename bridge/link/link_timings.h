#pragma once
// The periods and waits of a link, in milliseconds, with those of its recorder client. The
// defaults are the design's values; tests give short ones so that a reconnect or a time-out
// takes milliseconds instead of seconds.

#include <cstdint>

#include "bridge/recorders/raysharp_timings.h"
#include "bridge/recorders/uniview_timings.h"

struct LinkTimings {
  uint32_t keepaliveMs = 1900;        // periodic keepalive or status block
  uint32_t keepaliveV3Ms = 4900;      // the same once the station speaks version 3 or higher
  uint32_t loggedInWaitMs = 1000;     // the link thread's wait time-out once logged in
  uint32_t reconnectPauseMs = 5000;   // between two connection attempts
  uint32_t helloWaitMs = 10000;       // a station that does not answer the hello gets the plain login
  uint32_t loginWaitMs = 30000;       // for the login reply
  uint32_t busyRetryMs = 100;         // a full transport queue is tried again after this
  uint32_t stalledSendMs = 60000;     // nothing sent for this long while messages wait: connection lost
  uint32_t stopLogoutMs = 1000;       // a logout still goes out for this long once the stop is signalled
  uint32_t diskLossPauseMs = 500;     // lets the recorder's logout go out before the station link drops
  RaysharpTimings raysharp;
  UniviewTimings uniview;
};
