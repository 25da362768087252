#pragma once
// Asks a station for its public key the way a link does (a hello on a connection of its own)
// and ends the connection: no login, no credential. What `zelbridge trust-station` shows before
// it pins a key.
//
// Threads: blocking, on the caller's thread; runs a transport of its own for the call, stopped
// (its last callbacks delivered) before it returns.

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

struct StationKeyProbe {
  std::vector<uint8_t> key;  // the DER SubjectPublicKeyInfo offered; empty when none
  uint32_t version = 0;      // the station's protocol version
  std::string error;         // why there is no key
};

StationKeyProbe ProbeStationKey(const std::string& host, uint16_t port, uint32_t waitMs);

}  // namespace zel
