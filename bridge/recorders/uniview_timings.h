#pragma once
// The periods and waits of a Uniview-family client. The defaults are the design's values;
// tests give short ones so that a renewal, a storage poll or a back-off takes milliseconds.

#include <cstdint>

struct UniviewTimings {
  uint32_t subscriptionSeconds = 300;  // the "Duration" a subscription asks of the recorder
  // A subscription is renewed when less than this remains of it...
  uint32_t renewalMarginMs = 30000;
  // ...and at the latest this long after it was made or renewed: a recorder that forgot it
  // (a reboot, however short) refuses the renewal, and the client starts a new session.
  uint32_t subscriptionCheckMs = 15000;
  uint32_t storagePollMs = 60000;      // the storage is read again this long after the last read
  uint32_t listenerRetryMs = 5000;     // a listener port that could not be had is tried again
  uint32_t firstRetryMs = 5000;        // the pause after a failed session, doubled per failure...
  // ...up to this: a recorder that was away has its alarms flowing again soon after it answers...
  uint32_t longestRetryMs = 15000;
  uint32_t longestRefusedLoginRetryMs = 60000;  // ...or this while it refuses the login itself
  uint32_t connectTimeoutMs = 5000;    // every request to the recorder
  uint32_t requestTimeoutMs = 30000;   // a whole request, answer included; bounds Stop's wait too
};
