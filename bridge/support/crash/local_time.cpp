/*
 * Turns Unix seconds into calendar fields, with the zone work done in advance. Build asks the C
 * library for offsets and records the start of each change it finds; ToLocal later needs only the
 * binary search in OffsetAt and the integer arithmetic in CivilTime. Build has to run first, since
 * an empty table gives offset 0 and so UTC. It adds spans in ascending order, which the search
 * depends on.
 */
#include "bridge/support/crash/local_time.h"

#include <ctime>

namespace crash {
namespace {

constexpr int64_t kDay = 86400;

int32_t ZoneOffset(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

// First second in (low, high] whose offset differs from the one at low.
int64_t FindChange(int64_t low, int64_t high) {
  const int32_t before = ZoneOffset(low);
  // The offsets at low and high must differ on entry. Low keeps the old offset and high a
  // different one while the gap halves, so a day of 86400 seconds takes at most 17 rounds.
  while (high - low > 1) {
    const int64_t mid = low + (high - low) / 2;
    if (ZoneOffset(mid) == before) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return high;
}

// Days since 1970-01-01 to proleptic Gregorian year, month, day.
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Counts days from 0000-03-01 instead, so that a leap day falls at the end of the shifted year.
  // Day 0 becomes 719468: era 4, day 135080 of the era, year 369, day 306 of that year, shifted
  // month 10, which comes out as 1970-01-01.
  days += 719468;
  // Division truncates toward zero, so negative days are moved down first to land in the era
  // before.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shifted = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  month = shifted < 10 ? shifted + 3 : shifted - 9;
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

platform::SYSTEMTIME CivilTime(int64_t unixSeconds, uint16_t milliseconds) {
  // Rounding down keeps secondOfDay within 0 to 86399 before 1970 too: second -1 gives day -1 and
  // second 86399, which is 23:59:59.
  const int64_t days = FloorDiv(unixSeconds, kDay);
  const int64_t secondOfDay = unixSeconds - days * kDay;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, year, month, day);
  platform::SYSTEMTIME st;
  st.wYear = static_cast<uint16_t>(year < 0 ? 0 : (year > 65535 ? 65535 : year));
  st.wMonth = static_cast<uint16_t>(month);
  st.wDay = static_cast<uint16_t>(day);
  // 1970-01-01 was a Thursday.
  st.wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);
  st.wHour = static_cast<uint16_t>(secondOfDay / 3600);
  st.wMinute = static_cast<uint16_t>(secondOfDay / 60 % 60);
  st.wSecond = static_cast<uint16_t>(secondOfDay % 60);
  st.wMilliseconds = milliseconds;
  return st;
}

void LocalTimeTable::Build(int64_t now, int yearsBack, int yearsAhead) {
  tzset();
  m_count = 0;
  // Counting 366 days to a year makes the range cover at least the years asked for.
  int64_t at = now - static_cast<int64_t>(yearsBack) * 366 * kDay;
  const int64_t end = now + static_cast<int64_t>(yearsAhead) * 366 * kDay;
  int32_t offset = ZoneOffset(at);
  Add(at, offset);
  // Daily samples: zones change a few times a year, never there and back within one day.
  for (int64_t next = at + kDay; next <= end; at = next, next += kDay) {
    const int32_t nextOffset = ZoneOffset(next);
    int64_t from = at;
    // After one change the offset may still differ from the sample at next; the search then
    // resumes from that change until they agree.
    while (offset != nextOffset) {
      from = FindChange(from, next);
      offset = ZoneOffset(from);
      Add(from, offset);
    }
  }
}

void LocalTimeTable::Add(int64_t from, int32_t offset) {
  if (m_count == m_spans.size()) return;  // later changes keep the last known offset
  m_spans[m_count++] = Span{from, offset};
}

int32_t LocalTimeTable::OffsetAt(int64_t unixSeconds) const {
  if (m_count == 0) return 0;
  size_t low = 0;
  size_t high = m_count;  // first span starting after unixSeconds
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (m_spans[mid].from <= unixSeconds) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // Here low is the number of spans that start at or before the time. With spans from 0, 100 and
  // 200, time 150 gives low 2 and so the span from 100; a time before the first span takes the
  // first offset.
  return m_spans[low == 0 ? 0 : low - 1].offset;
}

platform::SYSTEMTIME LocalTimeTable::ToLocal(int64_t unixSeconds, uint16_t milliseconds) const {
  return CivilTime(unixSeconds + OffsetAt(unixSeconds), milliseconds);
}

}  // namespace crash
