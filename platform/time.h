#pragma once
// Windows time values with their byte layout: SYSTEMTIME (16 bytes, local time) and the
// millisecond tick count.

#include <cstdint>

namespace platform {

struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;

  friend bool operator==(const SYSTEMTIME&, const SYSTEMTIME&) = default;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// Current local time, as GetLocalTime gives it.
SYSTEMTIME GetLocalTime();

// Milliseconds since an unspecified start, wrapping at 2^32 like GetTickCount.
uint32_t GetTickCount();
uint64_t GetTickCount64();

}  // namespace platform
