/*
 * Builds the credential block of a login, with the password field already encoded by
 * PasswordField, and turns the station's answer into the link's own result numbers.
 */
#include "bridge/link/login_credentials.h"

#include "bridge/link/byte_io.h"

namespace zel {

std::string PasswordField(std::string_view password) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = password.size();
  std::string field;
  field.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // The sum wraps at 256: "ab" gives 0x61 + 2 and 0x62 + 1, so "6363".
    auto byte = static_cast<uint8_t>(static_cast<uint8_t>(password[i]) + n - i);
    field.push_back(kHex[byte >> 4]);
    field.push_back(kHex[byte & 15]);
  }
  return field;
}

std::vector<uint8_t> CredentialBlock(std::string_view user, std::string_view passwordField,
                                     const platform::GUID& linkGuid) {
  std::vector<uint8_t> block;
  ByteWriter w(block);
  w.Text(user);
  w.Text(passwordField);
  w.Guid(linkGuid);
  return block;
}

// The two numberings differ, for example 5 becomes 7; an unknown answer, negative ones included,
// counts as a plain failure.
int LoginResultFromStation(int32_t stationResult) {
  switch (stationResult) {
    case 0: return kLoginOk;
    case 1: return kLoginVersionRefused;
    case 2: return kLoginWrongCredentials;
    case 3: return kLoginWrongCredentials2;
    case 4: return kLoginStationResult4;
    case 5: return kLoginDisabled;
    default: return kLoginFailed;
  }
}

}  // namespace zel
