#pragma once
// What a link tells its recorder client about trust, and the trust problems a client tells its
// link back (for the row's note).
//
// Threads: set once by the link before the client starts; read by the client's workers.

#include <memory>
#include <string>

namespace trust {
class PinStore;
}

struct RecorderTrust {
  // The keys pinned to recorder addresses; without a store only certificates the system's
  // trust store vouches for are accepted.
  std::shared_ptr<trust::PinStore> pins;
  // The recorder may have the password in the clear form of HTTP Basic over plain HTTP
  // ([Recorders] AllowBasicOverHttp): old devices that know nothing else.
  bool basicOverHttpAllowed = false;
};

enum class RecorderTrustProblem {
  kCertificateChanged,    // not the key pinned to the address, and no trusted certificate
  kCertificateUnchecked,  // the pinned keys cannot be read
  kPasswordInClear,       // HTTP Basic asked for over plain HTTP
};
