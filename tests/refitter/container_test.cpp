// Copying the archive out of a container and unpacking it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "refitter/container.h"
#include "tests/refitter/test_support.h"

namespace {

using namespace refittest;
using refitter::ExportDataToExe;
using refitter::ExtractZipFile;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string Trailer(std::string_view digits) {
  std::string t(digits);
  t.resize(16, '\0');
  return t;
}

TEST(ExportDataToExe, CopiesExactlyTheBytesBetweenOffsetAndTrailer) {
  TempFolder temp;
  struct Case {
    const char* what;
    std::size_t length;  // whole container
    std::size_t offset;
  } cases[] = {
      {"the shipped container", 3868750, 1862656},
      {"archive of exactly one chunk", 5000 + 10000 + 16, 5000},
      {"archive shorter than a chunk", 100 + 7 + 16, 100},
      {"archive ends on a chunk boundary plus one", 20 + 20001 + 16, 20},
  };
  for (const Case& c : cases) {
    std::string body = RandomBytes(c.length - 16, static_cast<unsigned>(c.length));
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%015zu", c.offset);
    WriteFile(temp / "patch.exe", body + Trailer(digits));
    WriteFile(temp / "out.zip", "stale contents that must go");
    ASSERT_EQ(ExportDataToExe(temp / "patch.exe", temp / "out.zip"), 0u) << c.what;
    std::string zip = ReadFile(temp / "out.zip");
    EXPECT_EQ(zip.size(), c.length - 16 - c.offset) << c.what;
    EXPECT_TRUE(zip == body.substr(c.offset)) << c.what;
  }
  EXPECT_EQ(3868750 - 16 - 1862656, 2006078);
}

TEST(ExportDataToExe, TrailerCases) {
  TempFolder temp;
  const std::string body = RandomBytes(5000, 7);
  struct Case {
    const char* what;
    std::string file;
    uint32_t result;
    std::size_t zipSize;
  } cases[] = {
      {"fifteen blanks", body + Trailer("               "), 0, 0},
      {"no digits", body + "PK\x05\x06 no trailer", 0, 0},
      {"offset at the trailer", body + Trailer("000000000005000"), 0, 0},
      {"offset beyond the trailer", body + Trailer("000000000005001"), EINVAL, 0},
      {"negative offset", body + Trailer("-00000000000001"), EINVAL, 0},
      {"shorter than a trailer", "12345", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    WriteFile(temp / "patch.exe", c.file);
    EXPECT_EQ(ExportDataToExe(temp / "patch.exe", temp / "out.zip"), c.result) << c.what;
    EXPECT_EQ(ReadFile(temp / "out.zip").size(), c.zipSize) << c.what;
  }
}

TEST(ExportDataToExe, FailuresOfTheTwoFiles) {
  TempFolder temp;
  EXPECT_EQ(ExportDataToExe(temp / "missing.exe", temp / "out.zip"), static_cast<uint32_t>(ENOENT));
  EXPECT_FALSE(std::filesystem::exists(temp / "out.zip"));

  WriteFile(temp / "patch.exe", "0123456789" + Trailer("000000000000002"));
  EXPECT_EQ(ExportDataToExe(temp / "patch.exe", temp / "no/such/folder/out.zip"), static_cast<uint32_t>(ENOENT));

  // Another run holding the target keeps it: this one fails and truncates nothing.
  WriteFile(temp / "out.zip", "in use");
  int holder = ::open((temp / "out.zip").c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_EQ(ExportDataToExe(temp / "patch.exe", temp / "out.zip"), static_cast<uint32_t>(EWOULDBLOCK));
  EXPECT_EQ(ReadFile(temp / "out.zip"), "in use");
  ::close(holder);
  EXPECT_EQ(ExportDataToExe(temp / "patch.exe", temp / "out.zip"), 0u);
  EXPECT_EQ(ReadFile(temp / "out.zip"), "23456789");
}

TEST(ExtractZipFile, UnpacksStoredAndDeflatedEntriesUnderTheirPaths) {
  TempFolder temp;
  std::string big = RandomBytes(300000, 3) + std::string(300000, 'z');
  MakeZip(temp / "a.zip", {{"AP12/QB-Folder/ZEL.exe", big, true},
                           {"AP12/QB-Folder/lang/ZELBridge.xml", "<xml/>", false},
                           {"AP12/empty/", ""},
                           {"AP12\\0\\win.ini", "[x]"}});
  WriteFile(temp / "work/AP12/QB-Folder/ZEL.exe", "old");
  ASSERT_EQ(::chmod((temp / "work/AP12/QB-Folder/ZEL.exe").c_str(), 0444), 0);
  EXPECT_EQ(ExtractZipFile(temp / "a.zip", temp / "work"), 1);
  EXPECT_TRUE(ReadFile(temp / "work/AP12/QB-Folder/ZEL.exe") == big);
  EXPECT_EQ(ReadFile(temp / "work/AP12/QB-Folder/lang/ZELBridge.xml"), "<xml/>");
  EXPECT_TRUE(std::filesystem::is_directory(temp / "work/AP12/empty"));
  EXPECT_EQ(ReadFile(temp / "work/AP12/0/win.ini"), "[x]");
  EXPECT_EQ(ExtractZipFile(temp / "missing.zip", temp / "work"), 0);
}

TEST(ExtractZipFile, RefusesEntriesThatLeaveTheFolderAndKeepsTheRest) {
  TempFolder temp;
  std::filesystem::create_directories(temp / "work");
  MakeZip(temp / "evil.zip", {{"../escaped.txt", "x"},
                              {"AP12/../../escaped2.txt", "x"},
                              {"/tmp/absolute.txt", "x"},
                              {"C:\\Windows\\evil.ini", "x"},
                              {"AP12/link", "/etc", true, true},
                              {"AP12/QB-Folder/good.txt", "good"}});
  EXPECT_EQ(ExtractZipFile(temp / "evil.zip", temp / "work"), 1);
  EXPECT_EQ(ReadFile(temp / "work/AP12/QB-Folder/good.txt"), "good");
  EXPECT_FALSE(std::filesystem::exists(temp / "escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists(temp.Path().parent_path() / "escaped2.txt"));
  EXPECT_FALSE(std::filesystem::exists(temp / "work/AP12/link"));
  EXPECT_FALSE(std::filesystem::exists(temp / "work/C:"));
}

TEST(ExtractZipFile, NeverWritesThroughALinkAlreadyInTheFolder) {
  TempFolder temp;
  std::filesystem::create_directories(temp / "work");
  std::filesystem::create_directories(temp / "outside");
  std::filesystem::create_directory_symlink(temp / "outside", temp / "work/AP12");
  MakeZip(temp / "a.zip", {{"AP12/x.txt", "x"}, {"other/y.txt", "y"}});
  EXPECT_EQ(ExtractZipFile(temp / "a.zip", temp / "work"), 1);
  EXPECT_FALSE(std::filesystem::exists(temp / "outside/x.txt"));
  // The failing entry ends the extraction, as any failing entry does.
  EXPECT_FALSE(std::filesystem::exists(temp / "work/other/y.txt"));
}

TEST(ExtractZipFile, DamagedArchivesEndQuietly) {
  TempFolder temp;
  std::string payload = RandomBytes(200000, 5);
  MakeZip(temp / "good.zip", {{"AP12/first.bin", "first", false}, {"AP12/second.bin", payload, false}});
  std::string zip = ReadFile(temp / "good.zip");

  std::filesystem::create_directories(temp / "work1");
  WriteFile(temp / "cut.zip", zip.substr(0, zip.size() / 2));
  EXPECT_EQ(ExtractZipFile(temp / "cut.zip", temp / "work1"), 1);
  EXPECT_FALSE(std::filesystem::exists(temp / "work1/AP12"));

  // A stored entry whose bytes changed fails its checksum: the earlier entry stays, the broken
  // one is not left behind.
  std::string corrupt = zip;
  std::size_t at = corrupt.find(payload.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  corrupt[at + 1000] ^= 0x55;
  std::filesystem::create_directories(temp / "work2");
  WriteFile(temp / "corrupt.zip", corrupt);
  EXPECT_EQ(ExtractZipFile(temp / "corrupt.zip", temp / "work2"), 1);
  EXPECT_EQ(ReadFile(temp / "work2/AP12/first.bin"), "first");
  EXPECT_FALSE(std::filesystem::exists(temp / "work2/AP12/second.bin"));

  WriteFile(temp / "junk.zip", RandomBytes(1000, 9));
  EXPECT_EQ(ExtractZipFile(temp / "junk.zip", temp / "work2"), 1);
}

}  // namespace
