/*
 * Checks that link records survive being saved and loaded, and that no failure on the way costs a
 * stored password or a data file. Records go to SaveLinkStore as pointers and land in
 * ZELBridge.dat with their passwords protected by ZELBridge.key in the same folder; the load
 * functions open them again with that key. The tests damage, move or remove one of the two files
 * between a save and a load, then compare what is left on disk and in memory. Data and key
 * therefore have to be treated as a pair: a data file under a foreign key loads its records with
 * blank passwords.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "bridge/config/link_store.h"
#include "bridge/config/link_store_load.h"
#include "bridge/config/record_map.h"

namespace {

namespace fs = std::filesystem;

// Starts from NewLinkRecord, so fields not set here keep the values of a new link. The two
// passwords are separate arguments so that a test can tell which of them was lost or kept.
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

// Builds an unprotected file by hand: the header, then the records back to back. The count is
// taken as given and not from the records, so a test can make the header promise more than
// follows, such as 9 with one record present.
std::vector<uint8_t> ClearFile(const std::vector<tagZELClientData>& records, int32_t count,
                               const char* magic = kLinkStoreMagic) {
  LinkStoreHeader header{};
  // The header starts zeroed and one byte is held back, so the magic stays terminated however long
  // the argument is.
  std::strncpy(header.szMagic, magic, sizeof(header.szMagic) - 1);
  header.nVersion = kLinkStoreVersionClear;
  header.nCount = count;
  header.nRecordSize = kLinkRecordSize;
  std::vector<uint8_t> bytes(sizeof(header));
  std::memcpy(bytes.data(), &header, sizeof(header));
  for (const auto& record : records) {
    // The raw bytes of the struct are the file format here, passwords in clear. The header
    // announces kLinkRecordSize, so the struct must have that size for the records to line up.
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    bytes.insert(bytes.end(), p, p + sizeof(record));
  }
  return bytes;
}

// A missing file reads as an empty vector, which lets a before and after comparison work where
// there was no file at first.
std::vector<uint8_t> ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The unnamed stream closes at the end of the statement, so the bytes are written out before the
// next line of the test looks at the file.
void WriteAll(const fs::path& file, const std::vector<uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Searches the whole buffer and does not stop at zero bytes, which matters in a file of fixed-size
// text fields.
bool Contains(const std::vector<uint8_t>& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// Each test gets a folder named after the process and the test, so parallel runs do not meet. It
// is emptied first, because a process number can come round again after a run that was cut off.
// Since the key lives beside the data, a test also starts without a key.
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

  // The pointers lead into loaded, so that vector must not grow or go away before the save
  // returns.
  std::vector<const tagZELClientData*> pointers = {&loaded[0], &loaded[1]};
  ASSERT_TRUE(SaveLinkStore(m_file, pointers).ok);
  auto bytes = ReadAll(m_file);
  for (const char* secret : {"station-secret-1", "device-secret-1", "station-secret-2",
                             "device-secret-2"}) {
    EXPECT_FALSE(Contains(bytes, secret)) << secret;
  }
  // Just the passwords are hidden: the login stays legible in the file. This also shows that the
  // search above can find text that is there.
  EXPECT_TRUE(Contains(bytes, "Alpha"));
  EXPECT_EQ(fs::status(m_file).permissions() & fs::perms::others_read, fs::perms::none);

  std::vector<tagZELClientData> again;
  ASSERT_TRUE(LoadLinkStore(m_file, again));
  ASSERT_EQ(again.size(), 2u);
  // Comparing the whole struct and not the texts means that protecting and opening must give back
  // each byte of a record, those after a terminator included.
  EXPECT_EQ(std::memcmp(&again[0], &loaded[0], sizeof(tagZELClientData)), 0);
  EXPECT_EQ(std::memcmp(&again[1], &loaded[1], sizeof(tagZELClientData)), 0);
}

// Another key (a restored backup, a cloned machine) opens nothing, but a save there keeps what
// is stored: back under its own key, every password reads again.
TEST_F(LinkStoreTest, PasswordsThatCannotBeOpenedSurviveASave) {
  auto kept = Record("alpha", "pw1", "pw2");
  auto ticked = Record("bravo", "pw3", "pw4");
  const tagZELClientData* pointers[] = {&kept, &ticked};
  ASSERT_TRUE(SaveLinkStore(m_file, pointers).ok);

  fs::path elsewhere = m_dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(m_file, elsewhere / "ZELBridge.dat");
  // Without this key the copy would be a data file with its key missing, which is a different
  // case. Here a whole key exists and is simply not the one that sealed the passwords.
  ASSERT_TRUE(PasswordProtector::ForDataFolder(elsewhere, true).has_value());  // a key of its own there

  testing::internal::CaptureStderr();
  LinkStoreReading loaded = LoadLinkStoreForUse(elsewhere / "ZELBridge.dat");
  const std::string trace = testing::internal::GetCapturedStderr();
  ASSERT_EQ(loaded.records.size(), 2u);
  // Two records with two passwords each. The records themselves still load; just the four password
  // fields come back blank.
  EXPECT_EQ(loaded.unreadablePasswords, 4);
  EXPECT_EQ(FieldText(loaded.records[0].szStationLoginId), "alpha");
  EXPECT_EQ(FieldText(loaded.records[0].szStationPassword), "");
  EXPECT_TRUE(NeedsPassword(loaded.sealed, loaded.records[0]));
  EXPECT_NE(trace.find("4 stored password(s) in " + (elsewhere / "ZELBridge.dat").string() + " cannot be opened"),
            std::string::npos)
      << trace;

  // The bridge runs there: one link is unticked, one gets its passwords typed again.
  loaded.records[1].wEnabled = 1;
  // A third record, not one of the two loaded. Its passwords are sealed with the key of this
  // folder, while those of alpha and bravo stay sealed with the old one, so the saved file holds
  // passwords under two keys.
  auto retyped = Record("charlie", "new-station", "new-device");
  // The loaded records go in with blank passwords, and the save is given nothing but the path and
  // the records. It must keep the sealed originals and not store the blanks over them.
  const tagZELClientData* again[] = {&loaded.records[0], &loaded.records[1], &retyped};
  ASSERT_TRUE(SaveLinkStore(elsewhere / "ZELBridge.dat", again).ok);
  EXPECT_FALSE(NeedsPassword(loaded.sealed, retyped));

  // Back with the key that sealed them.
  fs::copy_file(elsewhere / "ZELBridge.dat", m_file, fs::copy_options::overwrite_existing);
  std::vector<tagZELClientData> back;
  ASSERT_TRUE(LoadLinkStore(m_file, back));
  // All three records return. The passwords of charlie are not checked, as they were sealed with
  // the other folder's key.
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(FieldText(back[0].szStationPassword), "pw1");
  EXPECT_EQ(FieldText(back[0].szDevicePassword), "pw2");
  EXPECT_EQ(back[1].wEnabled, 1);
  EXPECT_EQ(FieldText(back[1].szStationPassword), "pw3");
  EXPECT_EQ(FieldText(back[1].szDevicePassword), "pw4");
}

// Started once without its key: the save makes a new key for new passwords and keeps the
// stored ones as they are; the old key back in place opens them again.
TEST_F(LinkStoreTest, AMissingKeyFileNeverErasesPasswords) {
  auto record = Record("alpha", "station-secret", "device-secret");
  const tagZELClientData* pointers[] = {&record};
  ASSERT_TRUE(SaveLinkStore(m_file, pointers).ok);
  const fs::path key = m_dir / "ZELBridge.key";
  // Moved aside and not deleted, so that it can be put back at the end.
  fs::rename(key, m_dir / "saved.key");

  LinkStoreReading loaded = ReadLinkStore(m_file);
  ASSERT_EQ(loaded.records.size(), 1u);
  EXPECT_EQ(loaded.key.state, KeyFileState::kMissing);
  const tagZELClientData* reloaded[] = {&loaded.records[0]};
  ASSERT_TRUE(SaveLinkStore(m_file, reloaded).ok);
  // The save has made a whole new key, although the one stored record still depends on the old
  // one.
  EXPECT_EQ(fs::file_size(key), PasswordProtector::kKeyFileSize);

  // The rename replaces the new key with the old. The passwords open again, which proves that the
  // save carried them over unchanged instead of sealing blanks.
  fs::rename(m_dir / "saved.key", key);
  std::vector<tagZELClientData> back;
  ASSERT_TRUE(LoadLinkStore(m_file, back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(FieldText(back[0].szStationPassword), "station-secret");
  EXPECT_EQ(FieldText(back[0].szDevicePassword), "device-secret");
}

// A key file cut short by a kill is replaced when nothing depends on it, and kept (the save
// refused, the file untouched) when stored passwords may.
TEST_F(LinkStoreTest, AShortKeyFileIsReplacedOnlyWhenNoStoredPasswordDependsOnIt) {
  auto record = Record("alpha", "p", "q");
  const tagZELClientData* pointers[] = {&record};
  const fs::path key = m_dir / "ZELBridge.key";
  // The dataFile field has three meanings: nullopt leaves no data file, bytes are written as they
  // are, and an empty vector asks for a protected file made by a real save.
  struct Case {
    const char* what;
    std::size_t keyBytes;
    std::optional<std::vector<uint8_t>> dataFile;  // nullopt: none
    bool replaced;
  };
  const Case cases[] = {
      {"empty key, no data file", 0, std::nullopt, true},
      {"short key, no data file", 16, std::nullopt, true},
      {"empty key, clear version-1000 file", 0, ClearFile({record}, 1), true},
      {"short key, protected records", 16, std::vector<uint8_t>{}, false},
  };
  for (const Case& c : cases) {
    // Both files go, so that neither a data file nor a repaired key from the previous case decides
    // this one.
    fs::remove(m_file);
    fs::remove(key);
    if (c.dataFile && c.dataFile->empty()) {
      ASSERT_TRUE(SaveLinkStore(m_file, pointers).ok) << c.what;  // protected under a whole key
    } else if (c.dataFile) {
      WriteAll(m_file, *c.dataFile);
    }
    // This must come after the save above, which needed a whole key. Writing now truncates that
    // key to 16 bytes, and the stored passwords lose what opens them.
    WriteAll(key, std::vector<uint8_t>(c.keyBytes, 7));
    const auto before = ReadAll(m_file);

    const LinkStoreSaveResult saved = SaveLinkStore(m_file, pointers);
    EXPECT_EQ(saved.ok, c.replaced) << c.what << ": " << saved.error;
    if (c.replaced) {
      EXPECT_EQ(fs::file_size(key), PasswordProtector::kKeyFileSize) << c.what;
      std::vector<tagZELClientData> loaded;
      ASSERT_TRUE(LoadLinkStore(m_file, loaded)) << c.what;
      EXPECT_EQ(FieldText(loaded.at(0).szStationPassword), "p") << c.what;
    } else {
      EXPECT_EQ(fs::file_size(key), c.keyBytes) << c.what;
      EXPECT_EQ(ReadAll(m_file), before) << c.what;
      EXPECT_NE(saved.error.find("ZELBridge.key"), std::string::npos) << saved.error;
    }
  }
}

TEST_F(LinkStoreTest, ASaveRemovesWhatInterruptedSavesLeftBehind) {
  // Leftovers are named with a dot, the target's name, another dot and six characters. The foreign
  // names each miss one part: bak is too short, ZELBridge.ini is not a file of the store, and the
  // last has no leading dot.
  const std::vector<std::string> stale = {".ZELBridge.dat.AbC123", ".ZELBridge.key.z9Y8x7"};
  const std::vector<std::string> foreign = {".ZELBridge.dat.bak", ".ZELBridge.ini.Qw3rty", "ZELBridge.dat.AbC123"};
  for (const auto& name : stale) WriteAll(m_dir / name, {1, 2, 3});
  for (const auto& name : foreign) WriteAll(m_dir / name, {4, 5, 6});
  auto record = Record("a", "p", "q");
  const tagZELClientData* pointers[] = {&record};
  ASSERT_TRUE(SaveLinkStore(m_file, pointers).ok);
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(m_dir / name)) << name;
  for (const auto& name : foreign) EXPECT_TRUE(fs::exists(m_dir / name)) << name;
}

// A file that exists but cannot be read is set aside before anything could overwrite it; a
// file cut mid-record keeps its whole records and a copy of the original.
TEST_F(LinkStoreTest, AFileThatCannotBeUsedIsSetAsideAndSaid) {
  auto a = Record("a", "x", "y"), b = Record("b", "x", "y"), c = Record("c", "x", "y");
  // Four records under a header that says 5, less half a record: three are whole, which gives the
  // 3 of 5 expected below.
  auto cut = ClearFile({a, b, c, a}, 5);
  cut.resize(cut.size() - kLinkRecordSize / 2);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::size_t records;
    const char* reason;
    bool originalStays;
  };
  const Case cases[] = {
      {"foreign magic", ClearFile({a}, 1, "@Something_Else@"), 0, "foreign magic", false},
      {"shorter than a header", std::vector<uint8_t>(10, 0x41), 0, "shorter than its header", false},
      {"cut mid-record", cut, 3, "cut short: 3 of 5 records are whole", true},
  };
  for (const Case& test : cases) {
    for (const auto& entry : fs::directory_iterator(m_dir)) fs::remove_all(entry.path());
    WriteAll(m_file, test.bytes);

    testing::internal::CaptureStderr();
    const LinkStoreReading loaded = LoadLinkStoreForUse(m_file);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.records.size(), test.records) << test.what;
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      // A search that may match at position 0 alone, so this is a test for the prefix.
      if (entry.path().filename().string().rfind("ZELBridge.dat.unreadable-", 0) == 0) copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u) << test.what;
    EXPECT_EQ(ReadAll(copies[0]), test.bytes) << test.what;
    // An unusable file is moved away, so its name is free again; a cut one is copied and stays in
    // place, since its whole records are still in use.
    EXPECT_EQ(fs::exists(m_file), test.originalStays) << test.what;
    EXPECT_NE(trace.find(m_file.string()), std::string::npos) << trace;
    EXPECT_NE(trace.find(test.reason), std::string::npos) << trace;
    EXPECT_NE(trace.find(copies[0].filename().string()), std::string::npos) << trace;

    // The next save writes what the bridge holds; the copy stays as it was.
    std::vector<const tagZELClientData*> pointers;
    for (const auto& record : loaded.records) pointers.push_back(&record);
    // With a foreign file no records were loaded, so this saves an empty list where no file
    // exists, which counts as success.
    ASSERT_TRUE(SaveLinkStore(m_file, pointers).ok) << test.what;
    EXPECT_EQ(ReadAll(copies[0]), test.bytes) << test.what;
  }
}

TEST_F(LinkStoreTest, ASaveNeverReplacesOrDeletesAFileItCannotRead) {
  auto record = Record("a", "p", "q");
  const tagZELClientData* pointers[] = {&record};
  const std::vector<uint8_t> damaged = ClearFile({record}, 1, "@Something_Else@");
  WriteAll(m_file, damaged);
  EXPECT_FALSE(SaveLinkStore(m_file, pointers).ok);
  // An empty list normally deletes the file. That must not happen to a file whose contents could
  // not be read.
  EXPECT_FALSE(SaveLinkStore(m_file, {}).ok);
  EXPECT_EQ(ReadAll(m_file), damaged);

  // Not a file at all.
  fs::remove(m_file);
  fs::create_directory(m_file);
  const LinkStoreReading reading = ReadLinkStore(m_file);
  EXPECT_EQ(reading.state, LinkStoreState::kUnreadable);
  EXPECT_FALSE(SaveLinkStore(m_file, pointers).ok);
  EXPECT_TRUE(fs::is_directory(m_file));
}

TEST_F(LinkStoreTest, AFileFarTooLargeIsUnreadable) {
  WriteAll(m_file, ClearFile({Record("a", "p", "q")}, 1));
  // The start of the file is still a valid header and record, so its size alone, one byte over the
  // limit, makes it unreadable.
  fs::resize_file(m_file, kMaxLinkStoreBytes + 1);  // sparse: no disk space taken
  const LinkStoreReading reading = ReadLinkStore(m_file);
  EXPECT_EQ(reading.state, LinkStoreState::kUnreadable);
  EXPECT_NE(reading.reason.find("larger than"), std::string::npos) << reading.reason;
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
  // Patches the version inside the finished bytes; the 4 is the size of that int32_t field. The
  // rest stays valid, so the version alone causes the refusal.
  std::memcpy(otherVersion.data() + offsetof(LinkStoreHeader, nVersion), &version2025, 4);
  // The magic is matched without regard to case, and a count that is too high is cut down to the
  // whole records present: 9 promised, 1 loaded. Where loading fails, the vector must stay empty.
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
  // Records go in by file order under a lower-case key. LINK7 comes last and takes the place of
  // link7, so 1201 records leave 1200 entries.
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

// The save does not create the folder, and the caller gets a text to show along with the failure.
TEST_F(LinkStoreTest, SaveIntoMissingFolderFailsWithTheSystemMessage) {
  auto record = Record("a", "p", "q");
  const tagZELClientData* pointers[] = {&record};
  auto result = SaveLinkStore(m_dir / "missing" / "ZELBridge.dat", pointers);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
}

// A writer killed at any moment, its first save included, leaves either no file or a whole one,
// for the data as for the key; the next save goes through and leaves no temporary behind.
TEST_F(LinkStoreTest, KilledSaveLeavesWholeFilesAndTheNextSaveWorks) {
  std::vector<tagZELClientData> first, second;
  for (int i = 0; i < 300; ++i) {
    first.push_back(Record("first" + std::to_string(i), "p", "q"));
    second.push_back(Record("second" + std::to_string(i), "p", "q"));
  }
  // The pointers stay valid because both vectors are complete before the first call and do not
  // grow afterwards.
  auto pointersOf = [](const std::vector<tagZELClientData>& records) {
    std::vector<const tagZELClientData*> p;
    for (const auto& r : records) p.push_back(&r);
    return p;
  };
  const fs::path key = m_dir / "ZELBridge.key";

  // Round r waits 200 + 1500 * r microseconds before the kill, from 200 in the first round to
  // 28700 in the last, so the child dies at different points of its work.
  for (int round = 0; round < 20; ++round) {
    // Data and key go together: removing the key alone would leave stored passwords that nothing
    // opens.
    if (round % 2 == 0) {  // every other round starts as a fresh installation
      fs::remove(m_file);
      fs::remove(key);
    }
    pid_t child = ::fork();
    // A failed fork must end the test here, because kill with -1 would signal every process this
    // user may signal.
    ASSERT_GE(child, 0);
    // The child loops until it is killed and so cannot return into the test runner, where it would
    // run the remaining tests a second time.
    if (child == 0) {
      for (;;) {
        // Killed somewhere in here; each result is what the parent checks on disk.
        (void)SaveLinkStore(m_file, pointersOf(second));
        (void)SaveLinkStore(m_file, pointersOf(first));
      }
    }
    ::usleep(static_cast<useconds_t>(200 + round * 1500));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so nothing writes any more. A missing key is fine, as the
    // kill may have come before the first one was in place, but a key that exists must be whole.
    if (fs::exists(key)) {
      EXPECT_EQ(fs::file_size(key), PasswordProtector::kKeyFileSize) << "round " << round;
    }
    std::vector<tagZELClientData> loaded;
    if (fs::exists(m_file)) {
      ASSERT_TRUE(LoadLinkStore(m_file, loaded)) << "round " << round;
      // Either list may have won the race, and both hold 300 records, so another number would mean
      // a partly written file.
      ASSERT_EQ(loaded.size(), 300u) << "round " << round;
    }
    // Saves over whatever the killed child left, without cleaning up first. Afterwards no name
    // with a leading dot may remain, since temporaries are named that way.
    ASSERT_TRUE(SaveLinkStore(m_file, pointersOf(first)).ok) << "round " << round;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
  }
}

}  // namespace
