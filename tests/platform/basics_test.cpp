#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/folders.h"
#include "platform/guid.h"
#include "platform/time.h"

namespace {

TEST(Guid, IsRandomVersion4AndPrintsInWindowsForm) {
  platform::GUID a, b;
  ASSERT_TRUE(platform::CreateGuid(a));
  ASSERT_TRUE(platform::CreateGuid(b));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Data3 >> 12, 4);

  platform::GUID fixed{0x0123ABCD, 0x15EA, 0x0042, {'N', 'O', 'G', 'U', 'I', 'D', 0, 0}};
  EXPECT_EQ(platform::GuidText(fixed), "0123ABCD-15EA-0042-4E4F-475549440000");
  uint8_t bytes[16];
  std::memcpy(bytes, &fixed, 16);
  EXPECT_EQ(bytes[0], 0xCD);  // little-endian Data1
  EXPECT_EQ(bytes[4], 0xEA);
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
  EXPECT_EQ(platform::WindowsFolder(), "/etc/quenbrook");
  EXPECT_FALSE(platform::ExecutablePath().empty());
  EXPECT_EQ(platform::InstallFolder(), platform::ExecutablePath().parent_path());
}

}  // namespace
