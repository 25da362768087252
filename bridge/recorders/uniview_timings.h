#pragma once
// The periods and waits of a Uniview-family client. The defaults are the design's values;
// tests give short ones so that a renewal, a storage poll or a back-off takes milliseconds.

#include <cstdint>

struct UniviewTimings {
  uint32_t subscriptionSeconds = 300;  // the "Duration" a subscription asks of the recorder
  uint32_t renewalMarginMs = 30000;    // a subscription is renewed when less than this remains
  uint32_t storagePollMs = 60000;      // the storage is read again this long after the last read
  uint32_t idleTickMs = 1000;          // the send worker's upkeep
  uint32_t firstRetryMs = 5000;        // the pause after a failed connection, doubled per failure...
  uint32_t longestRetryMs = 60000;     // ...up to this
  uint32_t connectTimeoutMs = 5000;    // every request to the recorder
  uint32_t requestTimeoutMs = 30000;   // a whole request, answer included; bounds Stop's wait too
};
