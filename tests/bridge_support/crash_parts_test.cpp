// The pure pieces of the crash handler, each on its own: local time without localtime, the
// maps scan, the log entry text, build ids, UTF-16 names, register layout, the dump file.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bridge/support/crash/dump_file.h"
#include "bridge/support/crash/elf.h"
#include "bridge/support/crash/fault.h"
#include "bridge/support/crash/local_time.h"
#include "bridge/support/crash/log.h"
#include "bridge/support/crash/maps.h"
#include "bridge/support/crash/minidump.h"
#include "bridge/support/crash/text.h"

namespace {

using crash::LoadedModule;
using crash::ModuleScan;

// Sets TZ for one test and puts the old value back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    m_hadOld = old != nullptr;
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    if (m_hadOld) m_old = old;
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself; tzset makes the C library take up the new
    // zone.
    tzset();
  }
  // A TZ that was absent is removed again and not set to an empty string, since the C library
  // treats the two differently: absent means the system's zone, empty means UTC.
  ~ZoneScope() {
    if (m_hadOld) {
      setenv("TZ", m_old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool m_hadOld = false;
  std::string m_old;
};

// Compares the table with localtime_r at sampled instants in four zones. The instants are gathered
// first, with extra ones wherever the C library shows a change of offset, and then converted both
// ways.
TEST(CrashLocalTime, MatchesTheCLibraryAcrossDaylightSavingChanges) {
  // POSIX zone strings count hours west of Greenwich, so CET-1 is one hour ahead of UTC. The set
  // covers a zone without daylight saving, one with a half-hour offset, and a southern one whose
  // summer time runs across the new year.
  const char* zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "NST3:30NDT,M3.2.0,M11.1.0",
                         "AEST-10AEDT,M10.1.0,M4.1.0/3"};
  const time_t now = std::time(nullptr);
  for (const char* zone : zones) {
    // Lives to the end of the loop body, so the table is built and localtime_r is asked under the
    // same TZ.
    ZoneScope scope(zone);
    crash::LocalTimeTable table;
    table.Build(now);
    // Every 7 hours 13 minutes over two years back and two ahead, and each second around a change.
    std::vector<int64_t> instants;
    // A step of 25980 seconds is no divisor of a day, so the samples drift through the hours; the
    // 1464 days give about 4870 of them.
    for (int64_t t = now - 2 * 366 * 86400; t < now + 2 * 366 * 86400; t += 7 * 3600 + 13 * 60) {
      instants.push_back(t);
      tm a{}, b{};
      const time_t at = static_cast<time_t>(t);
      const time_t later = at + 7 * 3600 + 13 * 60;
      localtime_r(&at, &a);
      localtime_r(&later, &b);
      // Equal offsets at both ends of the step mean no change to look at more closely. Otherwise
      // the step is walked minute by minute, with the second before and after each: 434 stops,
      // 1302 instants.
      if (a.tm_gmtoff == b.tm_gmtoff) continue;
      for (int64_t s = t; s <= later; s += 60) {
        for (int64_t d = -1; d <= 1; ++d) instants.push_back(s + d);
      }
    }
    for (int64_t t : instants) {
      const time_t at = static_cast<time_t>(t);
      tm expected{};
      localtime_r(&at, &expected);
      // The milliseconds play no part in the conversion; 321 must come out as it went in.
      const platform::SYSTEMTIME got = table.ToLocal(t, 321);
      // tm_year counts from 1900 and tm_mon from 0, while SYSTEMTIME holds the full year and
      // months from 1; hence the additions.
      ASSERT_EQ(got.wYear, expected.tm_year + 1900) << zone << " at " << t;
      ASSERT_EQ(got.wMonth, expected.tm_mon + 1) << zone << " at " << t;
      ASSERT_EQ(got.wDay, expected.tm_mday) << zone << " at " << t;
      ASSERT_EQ(got.wDayOfWeek, expected.tm_wday) << zone << " at " << t;
      ASSERT_EQ(got.wHour, expected.tm_hour) << zone << " at " << t;
      ASSERT_EQ(got.wMinute, expected.tm_min) << zone << " at " << t;
      ASSERT_EQ(got.wSecond, expected.tm_sec) << zone << " at " << t;
      ASSERT_EQ(got.wMilliseconds, 321);
    }
  }
}

TEST(CrashLocalTime, CivilTimeOfKnownInstants) {
  struct Case {
    int64_t unix;
    uint16_t year, month, day, dayOfWeek, hour, minute, second;
  };
  // The epoch was a Thursday, day 4 with Sunday as 0. The others are the leap day of a century
  // year, which exists because 2000 divides by 400, the second before the epoch, where division
  // must round down to reach 23:59:59 of the previous day, and the last second of 2099.
  const Case cases[] = {
      {0, 1970, 1, 1, 4, 0, 0, 0},
      {951782400, 2000, 2, 29, 2, 0, 0, 0},
      {-1, 1969, 12, 31, 3, 23, 59, 59},
      {4102444799, 2099, 12, 31, 4, 23, 59, 59},
  };
  for (const Case& c : cases) {
    const platform::SYSTEMTIME t = crash::CivilTime(c.unix);
    EXPECT_EQ(t.wYear, c.year) << c.unix;
    EXPECT_EQ(t.wMonth, c.month) << c.unix;
    EXPECT_EQ(t.wDay, c.day) << c.unix;
    EXPECT_EQ(t.wDayOfWeek, c.dayOfWeek) << c.unix;
    EXPECT_EQ(t.wHour, c.hour) << c.unix;
    EXPECT_EQ(t.wMinute, c.minute) << c.unix;
    EXPECT_EQ(t.wSecond, c.second) << c.unix;
  }
}

TEST(CrashMaps, ParsesLinesAndRejectsMalformedOnes) {
  crash::MapsEntry entry;
  ASSERT_TRUE(crash::ParseMapsLine(
      "7f2d7caa7000-7f2d7cbfd000 r-xp 00026000 fe:00 332835                     /usr/lib/libc.so.6", entry));
  EXPECT_EQ(entry.start, 0x7f2d7caa7000u);
  EXPECT_EQ(entry.end, 0x7f2d7cbfd000u);
  EXPECT_EQ(entry.offset, 0x26000u);
  EXPECT_EQ(entry.inode, 332835u);
  EXPECT_TRUE(entry.readable);
  EXPECT_TRUE(entry.executable);
  EXPECT_EQ(entry.path, "/usr/lib/libc.so.6");

  // An anonymous mapping ends after the inode and its blank, which must give an empty path and not
  // a failure.
  ASSERT_TRUE(crash::ParseMapsLine("7f2d7cc56000-7f2d7cc63000 rw-p 00000000 00:00 0 ", entry));
  EXPECT_EQ(entry.path, "");
  EXPECT_FALSE(entry.executable);
  // The path is everything after the padding, inner spaces and the kernel's "(deleted)" mark
  // included; splitting it at blanks would lose part of it.
  ASSERT_TRUE(crash::ParseMapsLine("1000-2000 ---p 00000000 08:01 77   /opt/my app/lib x.so (deleted)", entry));
  EXPECT_EQ(entry.path, "/opt/my app/lib x.so (deleted)");
  EXPECT_FALSE(entry.readable);

  // After the empty and the wordy line come an end below its start, permissions of three
  // characters, an inode with a letter in it, an end too large for 64 bits, a range without an
  // end, and a line that stops before device and inode.
  const char* malformed[] = {"", "garbage", "2000-1000 r-xp 00000000 fe:00 1 /x", "1000-2000 r-x 0 fe:00 1 /x",
                             "1000-2000 r-xp 00000000 fe:00 12a /x", "1000-20000000000000000 r-xp 0 fe:00 1 /x",
                             "1000 r-xp 00000000 fe:00 1 /x", "1000-2000 r-xp 00000000"};
  for (const char* line : malformed) EXPECT_FALSE(crash::ParseMapsLine(line, entry)) << line;
}

// Three objects with executable code (bin, libc, vdso) among mappings that must not count as
// modules: a locale archive that is only readable, the heap, anonymous memory right behind libc,
// and a thread's stack at 30001000 with its guard page below it. Several tests rely on these
// addresses, so a changed line means changed expectations there.
const char kMaps[] =
    "00400000-00401000 r--p 00000000 fe:00 10 /opt/app/bin\n"
    "00401000-00405000 r-xp 00001000 fe:00 10 /opt/app/bin\n"
    "00405000-00406000 rw-p 00005000 fe:00 10 /opt/app/bin\n"
    "00406000-00408000 rw-p 00000000 00:00 0 [heap]\n"
    "10000000-10001000 r--p 00000000 fe:00 20 /usr/share/locale/archive\n"
    "20000000-20002000 r--p 00000000 fe:00 30 /usr/lib/libc.so.6\n"
    "20002000-20008000 r-xp 00002000 fe:00 30 /usr/lib/libc.so.6\n"
    "20008000-20009000 ---p 00008000 fe:00 30 /usr/lib/libc.so.6\n"
    "20009000-2000a000 rw-p 00008000 fe:00 30 /usr/lib/libc.so.6\n"
    "2000a000-2000b000 rw-p 00000000 00:00 0\n"
    "30000000-30001000 ---p 00000000 00:00 0\n"
    "30001000-30081000 rw-p 00000000 00:00 0\n"
    "7ffc0000-7ffe0000 rw-p 00000000 00:00 0 [stack]\n"
    "7ffe1000-7ffe3000 r-xp 00000000 00:00 0 [vdso]\n";

// Feeds the maps text in pieces of `step` bytes, as reads of any size would deliver it.
void FeedInPieces(ModuleScan& scan, std::string_view text, size_t step) {
  for (size_t at = 0; at < text.size(); at += step) scan.Feed(text.substr(at, step));
  scan.Finish();
}

TEST(CrashMaps, GroupsLoadedObjectsWhateverTheReadSizes) {
  // Pieces of 1 and 7 bytes break lines in the middle of numbers and paths, so a partial line has
  // to be carried over to the next Feed. sizeof kMaps counts the closing NUL and so delivers the
  // whole text in one piece.
  for (size_t step : {size_t{1}, size_t{7}, size_t{64}, sizeof kMaps}) {
    LoadedModule modules[8];
    char names[512];
    // The last two arguments are the faulting address, here inside libc's executable mapping
    // 20002000-20008000, and the stack pointer.
    ModuleScan scan(modules, names, 0x20003000, 0x7ffd0000);
    FeedInPieces(scan, kMaps, step);
    ASSERT_EQ(scan.Modules().size(), 3u) << step;
    EXPECT_EQ(scan.Modules()[0].path, "/opt/app/bin");
    // The three mappings of one path become one module, from the start of the first, 0x400000, to
    // the end of the last, 0x406000.
    EXPECT_EQ(scan.Modules()[0].start, 0x400000u);
    EXPECT_EQ(scan.Modules()[0].end, 0x406000u);
    EXPECT_EQ(scan.Modules()[1].path, "/usr/lib/libc.so.6");
    // libc ends where its own last mapping does; the anonymous page that starts at 0x2000a000 is
    // not added.
    EXPECT_EQ(scan.Modules()[1].end, 0x2000a000u);
    EXPECT_EQ(scan.Modules()[2].path, "[vdso]");
    EXPECT_FALSE(scan.Truncated());
    ASSERT_NE(scan.FaultingModule(), nullptr);
    EXPECT_EQ(scan.FaultingModule()->path, "/usr/lib/libc.so.6");
  }
}

TEST(CrashMaps, FindsTheStackAboveAnOverflowedStackPointer) {
  struct Case {
    uint64_t stackPointer;
    uint64_t start;
    uint64_t size;
  };
  // The main stack is 7ffc0000-7ffe0000. From 7ffdf000 only 0x1000 bytes are left in it, less than
  // the 0x10000 asked for. 30000ff8 lies in the guard page, so the range starts at the next
  // mapping, 30001000, and 7ffbfff0 is 0x10 below the main stack, so it starts at 7ffc0000. Above
  // 50000000 the next mapping is hundreds of megabytes away and is not taken for its stack.
  const Case cases[] = {
      {0x7ffd0000, 0x7ffd0000, 0x10000},      // inside, capped
      {0x7ffdf000, 0x7ffdf000, 0x1000},       // inside, up to the mapping's end
      {0x30000ff8, 0x30001000, 0x10000},      // in a thread's guard page: the stack just above
      {0x7ffbfff0, 0x7ffc0000, 0x10000},      // below the main stack
      {0x50000000, 0, 0},                     // nowhere near a stack
  };
  for (const Case& c : cases) {
    LoadedModule modules[8];
    char names[512];
    ModuleScan scan(modules, names, 0, c.stackPointer);
    FeedInPieces(scan, kMaps, sizeof kMaps);
    const crash::MemoryRange stack = scan.Stack(0x10000);
    EXPECT_EQ(stack.start, c.start) << std::hex << c.stackPointer;
    EXPECT_EQ(stack.size, c.size) << std::hex << c.stackPointer;
  }
}

TEST(CrashMaps, FaultingModuleIsFoundWhenTheTableIsFull) {
  LoadedModule modules[1];
  char names[64];
  // The table has room for bin alone, but the fault at 0x7ffe1800 is in the vdso, the third
  // object. The faulting module must therefore be kept apart from the table, or a full table would
  // lose the one entry the report needs most.
  ModuleScan scan(modules, names, 0x7ffe1800, 0);
  FeedInPieces(scan, kMaps, 5);
  EXPECT_EQ(scan.Modules().size(), 1u);
  EXPECT_TRUE(scan.Truncated());
  ASSERT_NE(scan.FaultingModule(), nullptr);
  EXPECT_EQ(scan.FaultingModule()->path, "[vdso]");

  LoadedModule none[4];
  char room[64];
  // 0x10 is below the lowest mapping, as after a jump through a bad pointer, so there is no module
  // to name.
  ModuleScan outside(none, room, 0x10, 0);
  FeedInPieces(outside, kMaps, 5);
  EXPECT_EQ(outside.FaultingModule(), nullptr);
}

TEST(CrashMaps, OverlongAndBrokenLinesAreSkipped) {
  LoadedModule modules[8];
  char names[512];
  ModuleScan scan(modules, names, 0x401000, 0);
  // Readable and executable with a path of its own, so it would show up as a fourth module if it
  // were taken. The scan has to drop it over some ninety pieces and find the next line start
  // again.
  const std::string overlong = "00500000-00501000 r-xp 00000000 fe:00 9 /" + std::string(9000, 'a') + "\n";
  FeedInPieces(scan, overlong + "not a maps line\n" + kMaps, 100);
  EXPECT_EQ(scan.Modules().size(), 3u);
  ASSERT_NE(scan.FaultingModule(), nullptr);
  EXPECT_EQ(scan.FaultingModule()->path, "/opt/app/bin");
}

platform::SYSTEMTIME Time(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms) {
  platform::SYSTEMTIME t;
  t.wYear = y;
  t.wMonth = mo;
  t.wDay = d;
  t.wHour = h;
  t.wMinute = mi;
  t.wSecond = s;
  t.wMilliseconds = ms;
  return t;
}

TEST(CrashLog, EntryLinesInTheirOrder) {
  crash::CrashLogModule module;
  module.path = "/opt/zel/libtcplane.so";
  module.start = 0x7f0012340000;
  module.end = 0x7f0012390000;
  module.hasLastWrite = true;
  module.lastWrite = Time(2023, 11, 2, 8, 9, 10, 0);
  crash::CrashLogEntry entry;
  entry.crashTime = Time(2024, 5, 6, 7, 8, 9, 45);
  entry.executablePath = "/opt/zel/zelbridge";
  entry.startTime = Time(2024, 5, 1, 23, 0, 1, 999);
  entry.module = &module;
  entry.exceptionCode = 11;
  entry.exceptionFlags = 0xFFFFFFFA;
  entry.exceptionAddress = 0x7f0012345678;
  entry.numberParameters = 2;
  char storage[4096];
  crash::TextBuffer out(storage);
  ASSERT_TRUE(crash::FormatCrashLogEntry(entry, out));
  // Addresses are padded to 16 digits, the other numbers are not: 11 becomes 0xB. 45 milliseconds
  // become .045, and the 999 of the start time are left out. "Adress" is the spelling
  // ParseCrashLog matches as well, so the two must change together.
  EXPECT_EQ(out.View(),
            "DUMP(1.0.0.1)-2024/05/06-07:08:09.045\r\n"
            "ModuleName:/opt/zel/zelbridge\r\n"
            "StartTime-2024/05/01-23:00:01\r\n"
            "ModuleLibrary:/opt/zel/libtcplane.so\r\n"
            "MapBuilt:2023/11/02-08:09:10\r\n"
            "Adress:0x00007F0012340000-0x00007F0012390000\r\n"
            "ExceptionCode:0xB\r\n"
            "ExceptionFlags:0xFFFFFFFA\r\n"
            "ExceptionAddress:0x00007F0012345678\r\n"
            "NumberParameters:0x2\r\n"
            "\r\n");

  module.hasLastWrite = false;
  // Empties the buffer, so the search below sees this entry and not the MapBuilt line of the one
  // before.
  out.Clear();
  ASSERT_TRUE(crash::FormatCrashLogEntry(entry, out));
  EXPECT_EQ(out.View().find("MapBuilt"), std::string_view::npos);

  entry.module = nullptr;
  out.Clear();
  ASSERT_TRUE(crash::FormatCrashLogEntry(entry, out));
  // Matching both lines as one string also proves that no MapBuilt line stands between them, which
  // ParseCrashLog rejects for an unknown module.
  EXPECT_NE(out.View().find("\r\nModuleLibrary:Unknown File\r\n"
                            "Adress:0x0000000000000000-0x0000000000000000\r\n"),
            std::string_view::npos);
}

TEST(CrashLog, LongLinesAreCutAt299Characters) {
  const std::string path = "/" + std::string(400, 'p');
  crash::CrashLogEntry entry;
  entry.executablePath = path;
  char storage[4096];
  crash::TextBuffer out(storage);
  ASSERT_TRUE(crash::FormatCrashLogEntry(entry, out));
  const std::string text(out.View());
  const size_t line = text.find("ModuleName:");
  // "ModuleName:" and the path make 11 + 401 = 412 characters; 299 remain, CR LF not counted, the
  // same limit ParseCrashLog puts on a line.
  EXPECT_EQ(text.find("\r\n", line) - line, 299u);

  // The DUMP line with its CR LF takes 37 + 2 = 39 bytes, so the entry runs out of room in the
  // next line and must be reported as incomplete.
  char small[40];
  crash::TextBuffer tooSmall(small);
  EXPECT_FALSE(crash::FormatCrashLogEntry(entry, tooSmall));
}

TEST(CrashText, Utf16Names) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // Each byte that belongs to no valid sequence becomes its own U+FFFD: two for the over-long C0
  // AF, three for the encoded surrogate ED A0 80. A lead byte cut off by the end of the text, the
  // C3 after FF, counts the same way.
  const Case cases[] = {
      {"/usr/lib/a.so", u"/usr/lib/a.so"},
      {"/opt/\xC3\xA9t\xC3\xA9", u"/opt/\u00E9t\u00E9"},
      {"/\xE2\x82\xAC", u"/\u20AC"},
      {"/\xF0\x9F\x98\x80", u"/\U0001F600"},
      {"/bad\xFF\xC3", u"/bad\uFFFD\uFFFD"},
      {"/\xC0\xAF", u"/\uFFFD\uFFFD"},          // over-long form
      {"/\xED\xA0\x80", u"/\uFFFD\uFFFD\uFFFD"},  // a lone surrogate
  };
  for (const Case& c : cases) {
    char16_t out[64];
    const size_t n = crash::Utf8ToUtf16(c.utf8, out);
    EXPECT_EQ(std::u16string(out, n), c.utf16) << c.utf8;
  }
  // 'a' takes one unit and the emoji needs two, but only one is left; the result stops at 1
  // instead of ending in half a pair.
  char16_t two[2];
  EXPECT_EQ(crash::Utf8ToUtf16("a\xF0\x9F\x98\x80", two), 1u) << "a pair is never split";
}

// Builds one ELF note: name size with its NUL, descriptor size and type as little-endian words,
// then name and descriptor, each padded to align. "XYZW" ends at 12 + 5 = 17 bytes and is padded
// to 20 or 24. Padding by the note's own length is right as long as the note starts at an aligned
// offset, which holds when finished notes are joined.
std::vector<uint8_t> Note(uint32_t type, const std::string& name, const std::vector<uint8_t>& desc, size_t align) {
  std::vector<uint8_t> note;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) note.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(static_cast<uint32_t>(name.size() + 1));
  put32(static_cast<uint32_t>(desc.size()));
  put32(type);
  note.insert(note.end(), name.begin(), name.end());
  note.push_back(0);
  while (note.size() % align != 0) note.push_back(0);
  note.insert(note.end(), desc.begin(), desc.end());
  while (note.size() % align != 0) note.push_back(0);
  return note;
}

TEST(CrashElf, FindsTheGnuBuildIdAmongNotes) {
  const std::vector<uint8_t> id = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (size_t align : {size_t{4}, size_t{8}}) {
    // Two decoys come before the build id: the right name with another type, and the right type
    // with another name. Both have to match, and both notes have to be stepped over by their
    // padded sizes.
    std::vector<uint8_t> notes = Note(1, "GNU", {0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, align);
    const auto other = Note(3, "XYZW", {1, 2, 3}, align);
    notes.insert(notes.end(), other.begin(), other.end());
    const auto build = Note(3, "GNU", id, align);
    notes.insert(notes.end(), build.begin(), build.end());
    uint8_t out[crash::kMaxBuildIdSize];
    ASSERT_EQ(crash::FindGnuBuildId(notes, align, out), id.size()) << align;
    EXPECT_EQ(std::vector<uint8_t>(out, out + id.size()), id);

    // Offset just past the id, without the padding behind it: 20 bytes need none at alignment 4
    // and 4 at alignment 8. Any shorter cut loses part of the id and must give 0, not a shortened
    // id.
    const size_t idEnd = notes.size() - (align - id.size() % align) % align;
    for (size_t cut = 0; cut < idEnd; ++cut) {
      EXPECT_EQ(crash::FindGnuBuildId(std::span(notes).first(cut), align, out), 0u) << cut;
    }
  }
  std::vector<uint8_t> lying = Note(3, "GNU", id, 4);
  // The low byte of the descriptor size goes from 20 to 255, while the whole note is 36 bytes
  // long.
  lying[4] = 0xFF;  // a descriptor size past the end
  uint8_t out[crash::kMaxBuildIdSize];
  EXPECT_EQ(crash::FindGnuBuildId(lying, 4, out), 0u);
}

TEST(CrashElf, ReadsTheBuildIdOfAnImageInMemory) {
  // An ELF header, one loadable and one note segment, the note: laid out as a loader would.
  alignas(8) uint8_t image[512] = {};
  // Magic, then 64-bit class, little-endian data and version 1.
  std::memcpy(image, "\x7f" "ELF\x02\x01\x01", 7);
  auto put = [&](size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) image[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  };
  // The three header fields are the program header offset, 64, the entry size, 56, and the count,
  // 2; the second entry therefore starts at 64 + 56 = 120.
  put(0x20, 64, 8);   // program headers right after the ELF header
  put(0x36, 56, 2);
  put(0x38, 2, 2);
  put(64, 1, 4);       // PT_LOAD at file offset 0, address 0x400000
  put(64 + 16, 0x400000, 8);
  put(120, 4, 4);      // PT_NOTE at file offset 256
  // The headers claim a base of 0x400000 while the array lies elsewhere. The reader has to take
  // the difference from the loadable segment and add it here, which leads to image + 256; used as
  // it stands, the address would miss the note.
  put(120 + 16, 0x400000 + 256, 8);
  const std::vector<uint8_t> id = {9, 8, 7, 6, 5, 4, 3, 2};
  const auto note = Note(3, "GNU", id, 4);
  put(120 + 32, note.size(), 8);
  put(120 + 48, 4, 8);
  std::memcpy(image + 256, note.data(), note.size());

  uint8_t out[crash::kMaxBuildIdSize];
  ASSERT_EQ(crash::ReadBuildId(reinterpret_cast<uint64_t>(image), out), id.size());
  EXPECT_EQ(std::vector<uint8_t>(out, out + id.size()), id);

  EXPECT_EQ(crash::ReadBuildId(0x10, out), 0u) << "unmapped memory is reported, not touched";
  image[1] = 'X';
  EXPECT_EQ(crash::ReadBuildId(reinterpret_cast<uint64_t>(image), out), 0u);
}

TEST(CrashFault, MemoryFaultsCarryAccessKindAndDataAddress) {
  ucontext_t context{};
  context.uc_mcontext.gregs[REG_RIP] = 0x401234;
  context.uc_mcontext.gregs[REG_RSP] = 0x7ffd0000;
  // Trap 14 is the x86 page fault, the one whose error code describes the access.
  context.uc_mcontext.gregs[REG_TRAPNO] = 14;
  struct Case {
    int signal;
    int code;
    uint64_t error;
    uint32_t count;
    uint64_t kind;
  };
  // In the page fault error code 0x2 marks a write, 0x4 user mode and 0x10 an instruction fetch.
  // So 0x6 gives kind 1, 0x4 kind 0, and 0x15, which is 0x10 + 0x4 + 0x1, kind 8. A SIGSEGV sent
  // with SI_USER gets no parameters even though the error register reads 0x6, because no access
  // stands behind it.
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0x6, 2, 1},   // user write
      {SIGSEGV, SEGV_ACCERR, 0x4, 2, 0},   // user read
      {SIGSEGV, SEGV_ACCERR, 0x15, 2, 8},  // instruction fetch
      {SIGBUS, BUS_ADRERR, 0x4, 2, 0},
      {SIGSEGV, SI_USER, 0x6, 0, 0},       // sent, not raised
      {SIGFPE, FPE_INTDIV, 0, 0, 0},
      {SIGABRT, SI_TKILL, 0, 0, 0},
  };
  for (const Case& c : cases) {
    context.uc_mcontext.gregs[REG_ERR] = static_cast<greg_t>(c.error);
    siginfo_t info{};
    info.si_code = c.code;
    info.si_addr = reinterpret_cast<void*>(0xdead0);
    const crash::CrashFault fault = crash::DescribeFault(c.signal, info, &context, 77);
    EXPECT_EQ(fault.signal, c.signal);
    EXPECT_EQ(fault.code, c.code);
    EXPECT_EQ(fault.threadId, 77);
    EXPECT_EQ(fault.instructionAddress, 0x401234u);
    EXPECT_EQ(fault.stackPointer, 0x7ffd0000u);
    ASSERT_EQ(fault.parameterCount, c.count) << c.signal << "/" << c.code;
    if (c.count == 2) {
      EXPECT_EQ(fault.parameters[0], c.kind) << std::hex << c.error;
      EXPECT_EQ(fault.parameters[1], 0xdead0u);
    }
  }
}

TEST(CrashMinidump, RegistersLandAtTheirDocumentedOffsets) {
  ucontext_t context{};
  // In the order the registers have in the dump's context record, not in that of gregs. Each gets
  // its own value, 0x1000 + i, so two swapped registers are noticed.
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (size_t i = 0; i < std::size(order); ++i) context.uc_mcontext.gregs[order[i]] = static_cast<greg_t>(0x1000 + i);
  context.uc_mcontext.gregs[REG_EFL] = 0x246;
  // Four 16-bit selectors share this register: cs in the lowest bits, 0x33, and ss in the highest,
  // 0x2B.
  context.uc_mcontext.gregs[REG_CSGSFS] = static_cast<greg_t>(0x002b000000000033);
  alignas(16) uint8_t fx[512] = {};
  fx[24] = 0x80;  // MXCSR 0x1F80
  fx[25] = 0x1F;
  fx[160] = 0xAB;  // xmm0, first byte
  // The context only points at the floating point state, so fx must live until ContextFromSignal
  // has run.
  context.uc_mcontext.fpregs = reinterpret_cast<fpregset_t>(fx);

  const minidump::CONTEXT_AMD64 out = crash::ContextFromSignal(context);
  uint8_t bytes[sizeof out];
  std::memcpy(bytes, &out, sizeof out);
  auto at = [&](size_t offset, int width) {
    uint64_t value = 0;
    // Goes from the highest byte down, which puts a little-endian field back together.
    for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[offset + static_cast<size_t>(i)];
    return value;
  };
  EXPECT_EQ(at(0x30, 4), 0x10000Fu) << "control, integer, segments, floating point";
  EXPECT_EQ(at(0x34, 4), 0x1F80u);
  EXPECT_EQ(at(0x38, 2), 0x33u) << "cs";
  EXPECT_EQ(at(0x42, 2), 0x2Bu) << "ss";
  EXPECT_EQ(at(0x44, 4), 0x246u);
  // Eight bytes apart from 0x78: rsp, index 4, is at 0x98 and holds 0x1004; rip, index 16, is at
  // 0xF8 and holds 0x1010.
  for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(at(0x78 + 8 * i, 8), 0x1000 + i) << i;
  // MXCSR is stored twice, at 0x34 and in the FXSAVE image that starts at 0x100; xmm0 is at 160 in
  // that image, hence 0x1A0 below.
  EXPECT_EQ(at(0x100 + 24, 4), 0x1F80u);
  EXPECT_EQ(at(0x1A0, 1), 0xABu) << "xmm0 in the FXSAVE image";
}

class DumpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file that exists in memory alone and is gone once TearDown closes it.
    m_fd = memfd_create("dump", MFD_CLOEXEC);
    ASSERT_GE(m_fd, 0);
  }
  void TearDown() override { close(m_fd); }
  std::string Contents() {
    // Seeking to the end gives the size; pread then reads from 0 whatever the file position is.
    std::string text(static_cast<size_t>(lseek(m_fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(m_fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  }
  int m_fd = -1;
};

TEST_F(DumpFileTest, ReservedRecordsAreFilledWhetherBufferedOrWritten) {
  uint8_t buffer[16];
  crash::DumpFile file(m_fd, buffer);
  const uint32_t early = file.Reserve(4);
  // Returns the offset its data starts at, 4, right behind the reserved record. 24 bytes do not
  // fit the 16-byte buffer, so the first record has left it by the time it is filled in.
  EXPECT_EQ(file.Append("0123456789abcdefghij", 20), 4u);  // passes through the small buffer
  const uint32_t late = file.Reserve(3);
  file.AlignTo(8);
  // 4 + 20 + 3 = 27, rounded up to the next multiple of 8.
  EXPECT_EQ(file.Offset(), 32u);
  file.WriteAt(early, "HEAD", 4);  // already on disk
  file.WriteAt(late, "xyz", 3);    // still buffered
  ASSERT_TRUE(file.Finish());
  // The length is given because the five padding bytes are zeros, at which a plain literal would
  // end.
  EXPECT_EQ(Contents(), std::string("HEAD0123456789abcdefghijxyz\0\0\0\0\0", 32));
}

TEST_F(DumpFileTest, MemoryThatIsGoneBecomesZeros) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* memory = static_cast<uint8_t*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(memory, MAP_FAILED);
  std::memset(memory, 'a', page);
  std::memset(memory + 2 * page, 'c', page);
  // The middle page stays mapped but can no longer be read, so the copy meets a hole between two
  // good pages.
  ASSERT_EQ(mprotect(memory + page, page, PROT_NONE), 0);

  uint8_t buffer[64];
  crash::DumpFile file(m_fd, buffer);
  file.Append("<", 1);
  // Starts 2 bytes before the hole and ends 2 bytes after it: "aa", one page of zeros, "cc". The
  // zeros keep the length as asked, so what follows stays at its expected offset. The result is 1
  // because "<" takes offset 0.
  const uint32_t rva = file.AppendMemory(reinterpret_cast<uint64_t>(memory) + page - 2, page + 4);
  file.Append(">", 1);
  ASSERT_TRUE(file.Finish());
  munmap(memory, 3 * page);

  EXPECT_EQ(rva, 1u);
  EXPECT_EQ(Contents(), "<aa" + std::string(page, '\0') + "cc>");
}

}  // namespace
