#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bridge/config/link_store.h"
#include "bridge/config/record_map.h"

namespace {

namespace fs = std::filesystem;

tagZELClientData Record(const std::string& login, const std::string& stationPassword,
                        const std::string& devicePassword) {
  tagZELClientData record = NewLinkRecord();
  SetFieldText(record.szStationLoginId, login);
  SetFieldText(record.szStationPassword, stationPassword);
  SetFieldText(record.szDeviceAddress, "192.0.2.10");
  SetFieldText(record.szDeviceLoginId, "admin");
  SetFieldText(record.szDevicePassword, devicePassword);
  return record;
}

std::vector<uint8_t> ClearFile(const std::vector<tagZELClientData>& records, int32_t count,
                               const char* magic = kLinkStoreMagic) {
  LinkStoreHeader header{};
  std::strncpy(header.szMagic, magic, sizeof(header.szMagic) - 1);
  header.nVersion = kLinkStoreVersionClear;
  header.nCount = count;
  header.nRecordSize = kLinkRecordSize;
  std::vector<uint8_t> bytes(sizeof(header));
  std::memcpy(bytes.data(), &header, sizeof(header));
  for (const auto& record : records) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    bytes.insert(bytes.end(), p, p + sizeof(record));
  }
  return bytes;
}

std::vector<uint8_t> ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

bool Contains(const std::vector<uint8_t>& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

class LinkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("qb-store-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_file = m_dir / "ZELBridge.dat";
  }
  void TearDown() override { fs::remove_all(m_dir); }
  fs::path m_dir;
  fs::path m_file;
};

TEST_F(LinkStoreTest, ClearVersion1000FileIsReadAndRewrittenProtected) {
  std::vector<tagZELClientData> original = {Record("Alpha", "station-secret-1", "device-secret-1"),
                                            Record("beta", "station-secret-2", "device-secret-2")};
  WriteAll(m_file, ClearFile(original, 2));

  std::vector<tagZELClientData> loaded;
  ASSERT_TRUE(LoadLinkStore(m_file, loaded));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(FieldText(loaded[0].szStationPassword), "station-secret-1");

  std::vector<const tagZELClientData*> pointers = {&loaded[0], &loaded[1]};
  ASSERT_TRUE(SaveLinkStore(m_file, pointers).ok);
  auto bytes = ReadAll(m_file);
  for (const char* secret : {"station-secret-1", "device-secret-1", "station-secret-2",
                             "device-secret-2"}) {
    EXPECT_FALSE(Contains(bytes, secret)) << secret;
  }
  EXPECT_TRUE(Contains(bytes, "Alpha"));
  EXPECT_EQ(fs::status(m_file).permissions() & fs::perms::others_read, fs::perms::none);

  std::vector<tagZELClientData> again;
  ASSERT_TRUE(LoadLinkStore(m_file, again));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(std::memcmp(&again[0], &loaded[0], sizeof(tagZELClientData)), 0);
  EXPECT_EQ(std::memcmp(&again[1], &loaded[1], sizeof(tagZELClientData)), 0);
}

TEST_F(LinkStoreTest, FileFromAnotherMachineLoadsWithEmptyPasswords) {
  auto record = Record("alpha", "pw1", "pw2");
  const tagZELClientData* pointers[] = {&record};
  ASSERT_TRUE(SaveLinkStore(m_file, pointers).ok);

  fs::path elsewhere = m_dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(m_file, elsewhere / "ZELBridge.dat");
  // A key file of its own there, as the other machine would have.
  auto otherKey = PasswordProtector::ForDataFolder(elsewhere, true);
  ASSERT_TRUE(otherKey.has_value());

  std::vector<tagZELClientData> loaded;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(LoadLinkStore(elsewhere / "ZELBridge.dat", loaded));
  std::string trace = testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(FieldText(loaded[0].szStationLoginId), "alpha");
  EXPECT_EQ(FieldText(loaded[0].szStationPassword), "");
  EXPECT_EQ(FieldText(loaded[0].szDevicePassword), "");
  EXPECT_NE(trace.find("cannot be read on this machine"), std::string::npos) << trace;
}

TEST_F(LinkStoreTest, HeaderRulesAndTruncation) {
  auto a = Record("a", "x", "y"), b = Record("b", "x", "y"), c = Record("c", "x", "y");
  auto d = Record("d", "x", "y");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool loads;
    std::size_t records;
  };
  auto truncated = ClearFile({a, b, c, d}, 5);
  truncated.resize(truncated.size() - kLinkRecordSize / 2);
  auto otherVersion = ClearFile({a}, 1);
  const int32_t version2025 = 2025;
  std::memcpy(otherVersion.data() + offsetof(LinkStoreHeader, nVersion), &version2025, 4);
  std::vector<Case> cases = {
      {"other-case magic", ClearFile({a, b}, 2, "@qenzel_bridge_data@"), true, 2},
      {"truncated fourth record", truncated, true, 3},
      {"count beyond records", ClearFile({a}, 9), true, 1},
      {"foreign magic", ClearFile({a}, 1, "@Something_Else@"), false, 0},
      {"other version", otherVersion, false, 0},
      {"short", std::vector<uint8_t>(63, 0), false, 0},
      {"empty", {}, false, 0},
  };
  for (const auto& test : cases) {
    WriteAll(m_file, test.bytes);
    std::vector<tagZELClientData> loaded;
    EXPECT_EQ(LoadLinkStore(m_file, loaded), test.loads) << test.name;
    EXPECT_EQ(loaded.size(), test.records) << test.name;
  }
  fs::remove(m_file);
  std::vector<tagZELClientData> loaded;
  EXPECT_FALSE(LoadLinkStore(m_file, loaded));
}

TEST_F(LinkStoreTest, LaterDuplicateKeyWinsAndNoCutAtOneThousand) {
  std::vector<tagZELClientData> records;
  for (int i = 0; i < 1200; ++i) records.push_back(Record("link" + std::to_string(i), "p", "q"));
  auto upper = Record("LINK7", "later", "q");
  records.push_back(upper);
  WriteAll(m_file, ClearFile(records, static_cast<int32_t>(records.size())));

  std::vector<tagZELClientData> loaded;
  ASSERT_TRUE(LoadLinkStore(m_file, loaded));
  RecordMap map;
  InsertLoadedRecords(map, std::move(loaded));
  EXPECT_EQ(map.size(), 1200u);
  EXPECT_EQ(FieldText(map.at("link7")->szStationLoginId), "LINK7");
  EXPECT_EQ(FieldText(map.at("link7")->szStationPassword), "later");
}

TEST_F(LinkStoreTest, SavingNoRecordsDeletesTheFile) {
  auto record = Record("a", "p", "q");
  const tagZELClientData* pointers[] = {&record};
  ASSERT_TRUE(SaveLinkStore(m_file, pointers).ok);
  ASSERT_TRUE(fs::exists(m_file));
  ASSERT_TRUE(SaveLinkStore(m_file, {}).ok);
  EXPECT_FALSE(fs::exists(m_file));
  EXPECT_TRUE(SaveLinkStore(m_file, {}).ok);  // already gone
}

TEST_F(LinkStoreTest, SaveIntoMissingFolderFailsWithTheSystemMessage) {
  auto record = Record("a", "p", "q");
  const tagZELClientData* pointers[] = {&record};
  auto result = SaveLinkStore(m_dir / "missing" / "ZELBridge.dat", pointers);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
}

// A writer killed at any moment leaves either the previous file or the new one, never a torn one.
TEST_F(LinkStoreTest, KilledSaveLeavesALoadableFile) {
  std::vector<tagZELClientData> first, second;
  for (int i = 0; i < 300; ++i) {
    first.push_back(Record("first" + std::to_string(i), "p", "q"));
    second.push_back(Record("second" + std::to_string(i), "p", "q"));
  }
  auto pointersOf = [](const std::vector<tagZELClientData>& records) {
    std::vector<const tagZELClientData*> p;
    for (const auto& r : records) p.push_back(&r);
    return p;
  };
  ASSERT_TRUE(SaveLinkStore(m_file, pointersOf(first)).ok);

  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        SaveLinkStore(m_file, pointersOf(second));
        SaveLinkStore(m_file, pointersOf(first));
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 1500));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::vector<tagZELClientData> loaded;
    ASSERT_TRUE(LoadLinkStore(m_file, loaded)) << "round " << round;
    ASSERT_EQ(loaded.size(), 300u) << "round " << round;
  }
}

}  // namespace
