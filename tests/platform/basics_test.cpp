/*
 * Pins down small platform helpers by fixed examples: the text and memory layout of a GUID,
 * cutting UTF-8 text to a byte limit, the ranges of the local time, and the system folders. The
 * folder test changes an environment variable of the whole process and has to take it back before
 * it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/folders.h"
#include "platform/guid.h"
#include "platform/text_encoding.h"
#include "platform/time.h"

namespace {

TEST(Guid, IsRandomVersion4AndPrintsInWindowsForm) {
  platform::GUID a, b;
  ASSERT_TRUE(platform::CreateGuid(a));
  ASSERT_TRUE(platform::CreateGuid(b));
  EXPECT_NE(a, b);
  // The version is the top four bits of Data3, so a value of the form 0x4xxx shifted by 12 leaves
  // 4.
  EXPECT_EQ(a.Data3 >> 12, 4);

  platform::GUID fixed{0x0123ABCD, 0x15EA, 0x0042, {'N', 'O', 'G', 'U', 'I', 'D', 0, 0}};
  // The first three fields print as numbers and the last eight bytes in memory order: 'N' and 'O'
  // are 4E and 4F.
  EXPECT_EQ(platform::GuidText(fixed), "0123ABCD-15EA-0042-4E4F-475549440000");
  uint8_t bytes[16];
  std::memcpy(bytes, &fixed, 16);
  EXPECT_EQ(bytes[0], 0xCD);  // little-endian Data1
  // Data2 begins right after the four bytes of Data1, and the low byte of 0x15EA comes first.
  EXPECT_EQ(bytes[4], 0xEA);
}

TEST(TextEncoding, BytePrefixNeverSplitsACharacter) {
  const std::string e = "\xC3\xA9";              // 2 bytes
  const std::string yen = "\xE5\x86\x86";        // 3 bytes
  const std::string face = "\xF0\x9F\x98\x80";  // 4 bytes
  // With two 3-byte characters and a limit of 5, the second would need byte 6, so only the first 3
  // bytes are kept.
  struct Case {
    std::string text;
    size_t maxBytes;
    std::string prefix;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"ab" + e, 3, "ab"},
      {"ab" + e, 4, "ab" + e},
      {yen + yen, 5, yen},
      {"a" + face, 4, "a"},
      {"a" + face, 5, "a" + face},
      {"", 0, ""},
      {e, 0, ""},
      // Bytes that are not UTF-8 are single characters; a cut sequence at the end is kept as such.
      {"ab\xE9" "cd", 3, "ab\xE9"},
      {"ab\xE5\x86", 3, "ab\xE5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Utf8BytePrefix(c.text, c.maxBytes), c.prefix) << c.text << " / " << c.maxBytes;
  }
}

TEST(Time, LocalTimeIsPlausibleAndTicksAdvance) {
  auto st = platform::GetLocalTime();
  EXPECT_GE(st.wYear, 2024);
  EXPECT_GE(st.wMonth, 1);
  EXPECT_LE(st.wMonth, 12);
  EXPECT_LE(st.wDayOfWeek, 6);
  EXPECT_LT(st.wMilliseconds, 1000);
  uint64_t t0 = platform::GetTickCount64();
  uint64_t t1 = platform::GetTickCount64();
  // Both calls may fall within the same tick, so equal values are allowed.
  EXPECT_GE(t1, t0);
}

TEST(Folders, RootVariableRootsEverySystemFolder) {
  ::setenv("QB_ROOT", "/tmp/qbroot", 1);
  EXPECT_EQ(platform::CommonAppDataFolder(), "/tmp/qbroot/var/lib");
  EXPECT_EQ(platform::WindowsFolder(), "/tmp/qbroot/etc/quenbrook");
  EXPECT_EQ(platform::CommonTemplatesFolder(), "/tmp/qbroot/var/lib/Quenbrook/Templates");
  EXPECT_EQ(platform::RegistryFile(platform::RegistryView::k32),
            "/tmp/qbroot/etc/quenbrook/registry/HKLM32.reg");
  ::unsetenv("QB_ROOT");
  // The same call gives another folder once the variable is gone, so the value must not be kept
  // from an earlier call.
  EXPECT_EQ(platform::WindowsFolder(), "/etc/quenbrook");
  EXPECT_FALSE(platform::ExecutablePath().empty());
  EXPECT_EQ(platform::InstallFolder(), platform::ExecutablePath().parent_path());
}

}  // namespace
