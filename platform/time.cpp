/*
 * Fills Windows-style time values from the POSIX clocks: the realtime clock for the local date,
 * the monotonic one for ticks, so setting the system time does not move them.
 */
#include "platform/time.h"

#include <ctime>

namespace platform {

SYSTEMTIME GetLocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  SYSTEMTIME st;
  // The C library counts years from 1900 and months from 0.
  st.wYear = static_cast<uint16_t>(local.tm_year + 1900);
  st.wMonth = static_cast<uint16_t>(local.tm_mon + 1);
  st.wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
  st.wDay = static_cast<uint16_t>(local.tm_mday);
  st.wHour = static_cast<uint16_t>(local.tm_hour);
  st.wMinute = static_cast<uint16_t>(local.tm_min);
  // A leap second may be reported as 60.
  st.wSecond = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  st.wMilliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
  return st;
}

uint64_t GetTickCount64() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits, which wrap after about 49.7 days.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

}  // namespace platform
