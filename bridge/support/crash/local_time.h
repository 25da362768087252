#pragma once
// Local time for code that runs inside a signal handler, where localtime_r may not be called (it
// takes the time-zone lock). The zone's offsets are sampled once, outside the handler, over the
// years around now, so daylight-saving changes during a long run and older file times still come
// out right. Times before or after the sampled years take the nearest known offset.
//
// Thread: Build on one thread before the table is shared; ToLocal is read-only and
// async-signal-safe.

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/time.h"

namespace crash {

class LocalTimeTable {
 public:
  // Samples the process's time zone from yearsBack years before now to yearsAhead after it.
  void Build(int64_t now, int yearsBack = 20, int yearsAhead = 5);

  // UTC offset in seconds at the given Unix time.
  int32_t OffsetAt(int64_t unixSeconds) const;
  platform::SYSTEMTIME ToLocal(int64_t unixSeconds, uint16_t milliseconds = 0) const;

 private:
  struct Span {
    int64_t from;  // first second this offset holds
    int32_t offset;
  };
  // Two changes a year over 25 years, with room for zones that changed their rules.
  static constexpr size_t kMaxSpans = 128;

  void Add(int64_t from, int32_t offset);

  std::array<Span, kMaxSpans> m_spans{};
  size_t m_count = 0;
};

// Calendar fields of a Unix time taken as UTC (no time zone involved).
platform::SYSTEMTIME CivilTime(int64_t unixSeconds, uint16_t milliseconds = 0);

}  // namespace crash
