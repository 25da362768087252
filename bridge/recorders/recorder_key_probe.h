#pragma once
// Asks a recorder at HOST:PORT for its certificate the way a client's HTTPS connection does (a
// TLS handshake under the recorders' TLS policy) and sends nothing over it: what
// `zelbridge trust-recorder` shows before it pins a key.
//
// Threads: blocking, on the caller's thread.

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/config/pin_document.h"

namespace recorders {

struct RecorderKeyProbe {
  std::optional<trust::Fingerprint> key;  // of the certificate shown
  bool trustedByStore = false;            // its chain is valid under the system's trust store
  std::string error;                      // why there is no key
};

RecorderKeyProbe ProbeRecorderKey(const std::string& host, uint16_t port, long timeoutMs);

}  // namespace recorders
