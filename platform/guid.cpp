/*
 * Builds GUIDs from kernel randomness and turns them into fixed-width text.
 */
#include "platform/guid.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>

namespace platform {

bool CreateGuid(GUID& out) {
  uint8_t bytes[16];
  size_t filled = 0;
  // getrandom() may deliver fewer bytes than asked, so the loop continues after those already
  // filled.
  while (filled < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (n <= 0) return false;
    filled += static_cast<size_t>(n);
  }
  std::memcpy(&out, bytes, sizeof(out));
  // The top four bits carry the version: 0xABCD becomes 0x4BCD.
  out.Data3 = static_cast<uint16_t>((out.Data3 & 0x0FFF) | 0x4000);
  // The top two bits become the variant, binary 10: 0xFF becomes 0xBF.
  out.Data4[0] = static_cast<uint8_t>((out.Data4[0] & 0x3F) | 0x80);
  return true;
}

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace platform
