#pragma once
// The credential block of a login and the mapping of the station's answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guid.h"

namespace zel {

// The password as the station expects it: byte i becomes (byte + n - i) mod 256 as two
// lowercase hexadecimal digits.
std::string PasswordField(std::string_view password);

// User name, NUL, password field, NUL, the 16 GUID bytes.
std::vector<uint8_t> CredentialBlock(std::string_view user, std::string_view passwordField,
                                     const platform::GUID& linkGuid);

// Login results of the link.
enum : int {
  kLoginOk = 0,
  kLoginFailed = 1,
  kLoginVersionRefused = 2,
  kLoginWrongCredentials = 3,
  kLoginWrongCredentials2 = 4,
  kLoginStationResult4 = 5,
  kLoginNoReply = 6,
  kLoginDisabled = 7,
  kLoginKeyProblem = 8,
  kHelloUnsupported = 9,
  // Not one of the station's: the link would not hand this station the credentials (its key
  // is not the one pinned to its address, or it no longer offers one).
  kLoginKeyNotTrusted = 10,
};

int LoginResultFromStation(int32_t stationResult);

}  // namespace zel
