/*
 * Checks the account lookup library against databases written by the account tool's own store
 * functions. Users go in through AddUser and come out through AC_GetUserByGUID as a record that
 * the caller must hand back to AC_FreeUserInfo. Both sides share only the database path, so the
 * tests also pin what they must agree on: letter case of identities, record layout and replacement
 * of equal identities.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "libs/qbcmsact/qbcmsact.h"
#include "tools/zel-account/account_store.h"

namespace {

namespace fs = std::filesystem;

constexpr char kAdminGuid[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Process id and test name together keep parallel runs and neighbouring tests out of each
    // other's database.
    m_folder = fs::temp_directory_path() / ("qb-account-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
    m_database = m_folder / "ZELAccount.mdb";
  }
  void TearDown() override { fs::remove_all(m_folder); }

  // The assertion ends only this helper, not the test that called it. The first call also creates
  // the database file.
  void Add(const char* guid, const char* name, uint8_t flags) {
    std::string error;
    ASSERT_TRUE(AddUser(m_database, {guid, name, flags}, error)) << error;
  }

  fs::path m_folder;
  fs::path m_database;
};

TEST_F(AccountTest, FindsUserByIdentityInAnyLetterCaseAtTheCallersOffsets) {
  Add(kAdminGuid, "admin", kAccountMayConfigure | kAccountMayStop);
  Add("{00000000-0000-0000-0000-000000000002}", "viewer", 0x01);
  AC_SetAppName("Zonal Event Link");

  AC_USERINFO* info = AC_GetUserByGUID(m_database.c_str(), "{6f9619ff-8b86-d011-b42d-00c04fc964ff}");
  ASSERT_NE(info, nullptr);
  // The bridge reads the record by its offsets, not by the structure.
  const auto* bytes = reinterpret_cast<const unsigned char*>(info);
  const char* name = nullptr;
  // Offset 12 is not a multiple of 8, so a 64-bit pointer there is unaligned; memcpy reads it
  // without an aligned access.
  std::memcpy(&name, bytes + 12, sizeof(name));
  EXPECT_STREQ(name, "admin");
  EXPECT_EQ(bytes[32], kAccountMayConfigure | kAccountMayStop);
  // The identity comes back as it was stored, in upper case, not as the caller spelled it.
  EXPECT_STREQ(info->szGuid, kAdminGuid);
  AC_FreeUserInfo(info);

  info = AC_GetUserByGUID(m_database.c_str(), "{00000000-0000-0000-0000-000000000002}");
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->szUserName, "viewer");
  EXPECT_EQ(info->bFlags, 0x01);
  AC_FreeUserInfo(info);
}

TEST_F(AccountTest, UnknownUserUnreadableDatabaseAndHostileIdentityGiveNull) {
  // A missing database is not created by the lookup.
  EXPECT_EQ(AC_GetUserByGUID(m_database.c_str(), kAdminGuid), nullptr);
  EXPECT_FALSE(fs::exists(m_database));

  // With a user present, the null results below come from the identity passed in and not from an
  // empty database.
  Add(kAdminGuid, "admin", kAccountMayStop);
  EXPECT_EQ(AC_GetUserByGUID(m_database.c_str(), "{11111111-0000-0000-0000-000000000000}"), nullptr);
  // The quotes count as part of the identity, so the text matches no user instead of changing the
  // query.
  EXPECT_EQ(AC_GetUserByGUID(m_database.c_str(), "x' OR '1'='1"), nullptr);
  EXPECT_EQ(AC_GetUserByGUID(m_database.c_str(), nullptr), nullptr);

  const fs::path notADatabase = m_folder / "garbage.mdb";
  {
    std::FILE* file = std::fopen(notADatabase.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // The file exists and has content, so the lookup must fail on what it reads, not on opening
    // it.
    std::fputs("this is no database, just text that is long enough to have a header", file);
    std::fclose(file);
  }
  EXPECT_EQ(AC_GetUserByGUID(notADatabase.c_str(), kAdminGuid), nullptr);
  AC_FreeUserInfo(nullptr);
}

TEST_F(AccountTest, ToolStoreReplacesListsAndRemovesUsers) {
  Add(kAdminGuid, "admin", 0x06);
  // Three adds leave two users: the equal identity takes over the name and flags of the first
  // entry.
  Add("{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "renamed", 0x02);  // same identity
  Add("{22222222-0000-0000-0000-000000000000}", "alice", 0x04);

  std::vector<StationUser> users;
  std::string error;
  ASSERT_TRUE(ListUsers(m_database, users, error)) << error;
  ASSERT_EQ(users.size(), 2u);
  // The user added last is listed first, so the list does not follow the order of adding.
  EXPECT_EQ(users[0].name, "alice");
  EXPECT_EQ(users[1].name, "renamed");
  EXPECT_EQ(users[1].flags, 0x02);

  bool removed = false;
  // The return value tells whether the operation worked, and removed whether a user was there. The
  // second call therefore succeeds with removed false.
  ASSERT_TRUE(RemoveUser(m_database, "{6f9619ff-8b86-d011-b42d-00c04fc964ff}", removed, error));
  EXPECT_TRUE(removed);
  ASSERT_TRUE(RemoveUser(m_database, kAdminGuid, removed, error));
  EXPECT_FALSE(removed);
  EXPECT_EQ(AC_GetUserByGUID(m_database.c_str(), kAdminGuid), nullptr);

  // A missing database is an error with a text, not an empty list.
  EXPECT_FALSE(ListUsers(m_folder / "missing.mdb", users, error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
