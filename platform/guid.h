#pragma once
// The 16-byte Windows GUID in its in-memory order.

#include <cstdint>
#include <string>

namespace platform {

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  friend bool operator==(const GUID&, const GUID&) = default;
};
static_assert(sizeof(GUID) == 16);

// A new random (version 4) GUID; false when the system has no randomness to give.
[[nodiscard]] bool CreateGuid(GUID& out);

// "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
std::string GuidText(const GUID& guid);

}  // namespace platform
