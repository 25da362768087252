// Copying the archive out of a container and unpacking it: the layout and the archive are
// checked before anything is used.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "refitter/container.h"
#include "refitter/payload_archive.h"
#include "tests/refitter/test_support.h"

namespace {

using namespace refittest;
using refitter::ExportDataToExe;
using refitter::ExtractZipFile;
using Kind = refitter::PayloadResult::Kind;

// The generator is seeded, so the same size and seed give the same bytes in each run and a failing
// case can be repeated. The cast keeps the low eight bits of each number drawn.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// resize pads with NULs or cuts, so the result is 16 bytes whatever comes in: 15 digits gain the
// one NUL that closes a valid trailer, and 15 blanks get it too, which leaves the digits as the
// only thing wrong.
std::string Trailer(std::string_view digits) {
  std::string t(digits);
  t.resize(16, '\0');
  return t;
}

// Pads with zeros to 15 digits, so 1862656 becomes "000000001862656". With the NUL that fills the
// buffer exactly; the returned string ends before the NUL, and Trailer puts it back.
std::string Digits(std::size_t offset) {
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%015zu", offset);
  return digits;
}

// A container here is random bytes followed by the 16-byte trailer, and the archive is whatever
// lies from the offset up to that trailer. The sizes sit around a chunk of 10000 bytes: exactly
// one, 7 bytes, two and one byte more (20001), and an archive with no program before it.
TEST(ExportDataToExe, CopiesExactlyTheBytesBetweenOffsetAndTrailer) {
  TempFolder temp;
  struct Case {
    const char* what;
    std::size_t length;  // whole container
    // Counted from the first byte of the container, so length - 16 - offset is the size of the
    // archive.
    std::size_t offset;
  } cases[] = {
      {"the shipped container", 3868750, 1862656},
      {"archive of exactly one chunk", 5000 + 10000 + 16, 5000},
      {"archive shorter than a chunk", 100 + 7 + 16, 100},
      {"archive ends on a chunk boundary plus one", 20 + 20001 + 16, 20},
      {"archive from the first byte", 300 + 16, 0},
  };
  for (const Case& c : cases) {
    // The length doubles as the seed, which gives each case its own bytes.
    std::string body = RandomBytes(c.length - 16, static_cast<unsigned>(c.length));
    WriteFile(temp / "patch.exe", body + Trailer(Digits(c.offset)));
    // These 27 bytes are longer than the 7-byte archive of the third case, so a target that was
    // overwritten but not truncated would fail the size check.
    WriteFile(temp / "out.zip", "stale contents that must go");
    auto result = ExportDataToExe(temp / "patch.exe", temp / "out.zip");
    ASSERT_TRUE(result.IsOk()) << c.what << ": " << result.Text();
    std::string zip = ReadFile(temp / "out.zip");
    EXPECT_EQ(zip.size(), c.length - 16 - c.offset) << c.what;
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(zip == body.substr(c.offset)) << c.what;
  }
  EXPECT_EQ(3868750 - 16 - 1862656, 2006078);
}

// Both the trailer and the offset have to be judged before the target is opened for writing, or
// "kept" would be gone. The body is 5000 bytes long, so offset 5000 points at the trailer itself
// and would mean an empty archive, which counts as damage.
TEST(ExportDataToExe, AContainerWithoutAUsableArchiveIsDamagedAndTouchesNothing) {
  TempFolder temp;
  const std::string body = RandomBytes(5000, 7);
  // The last case needs a real program in front, since its end is read from its own headers. Its
  // offset lies 4096 bytes before that end.
  const std::string program = ReadFile(RefitterProgram());
  struct Case {
    const char* what;
    std::string file;
    std::string says;
  } cases[] = {
      {"fifteen blanks", body + Trailer("               "), "does not end in 15 digits and a NUL"},
      {"no trailer at all", body + "PK\x05\x06 no trailer", "does not end in 15 digits and a NUL"},
      {"cut short by a copy", (body + Trailer(Digits(100))).substr(0, 4000), "does not end in 15 digits and a NUL"},
      {"offset at the trailer", body + Trailer(Digits(5000)), "lies at or beyond its end (5000)"},
      {"offset beyond the trailer", body + Trailer(Digits(5001)), "lies at or beyond its end (5000)"},
      {"shorter than a trailer", "12345", "is too short to carry an archive"},
      {"empty", "", "is too short to carry an archive"},
      {"offset inside the program", program + body + Trailer(Digits(program.size() - 4096)),
       "points into the program, which ends at " + std::to_string(program.size())},
  };
  for (const Case& c : cases) {
    WriteFile(temp / "patch.exe", c.file);
    WriteFile(temp / "out.zip", "kept");
    auto result = ExportDataToExe(temp / "patch.exe", temp / "out.zip");
    EXPECT_EQ(result.kind, Kind::kDamaged) << c.what;
    EXPECT_NE(result.Text().find(c.says), std::string::npos) << c.what << ": " << result.Text();
    EXPECT_EQ(ReadFile(temp / "out.zip"), "kept") << c.what;
  }
}

TEST(ExportDataToExe, FailuresOfTheTwoFilesNameFileAndError) {
  TempFolder temp;
  // The container is opened first: when it is missing, not even an empty out.zip may appear.
  auto missing = ExportDataToExe(temp / "missing.exe", temp / "out.zip");
  EXPECT_EQ(missing.kind, Kind::kFileError);
  EXPECT_EQ(missing.Text(), "Cannot read " + (temp / "missing.exe").string() + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(temp / "out.zip"));

  // Offset 2 skips "01", so the archive is "23456789", the text expected at the end of this test.
  WriteFile(temp / "patch.exe", "0123456789" + Trailer(Digits(2)));
  auto noFolder = ExportDataToExe(temp / "patch.exe", temp / "no/such/folder/out.zip");
  EXPECT_EQ(noFolder.kind, Kind::kFileError);
  EXPECT_EQ(noFolder.fault.error, ENOENT);
  // ENOENT alone could mean either file, so the fault has to name the target and not the
  // container.
  EXPECT_EQ(noFolder.fault.file, temp / "no/such/folder/out.zip");

  // Another process holding the target keeps it: this one fails and truncates nothing.
  WriteFile(temp / "out.zip", "in use");
  // A flock lock belongs to the open file and not to the process, so a second open in this same
  // process conflicts just as another program would.
  int holder = ::open((temp / "out.zip").c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // EWOULDBLOCK means the lock is asked for without waiting. Truncating has to come after the lock
  // is won, or the holder would lose its contents.
  EXPECT_EQ(ExportDataToExe(temp / "patch.exe", temp / "out.zip").fault.error, EWOULDBLOCK);
  EXPECT_EQ(ReadFile(temp / "out.zip"), "in use");
  ::close(holder);
  EXPECT_TRUE(ExportDataToExe(temp / "patch.exe", temp / "out.zip").IsOk());
  EXPECT_EQ(ReadFile(temp / "out.zip"), "23456789");
}

TEST(ExtractZipFile, UnpacksStoredAndDeflatedEntriesUnderTheirPaths) {
  TempFolder temp;
  // Half random bytes, which hardly compress, and half a run of one letter, which shrinks to
  // almost nothing.
  std::string big = RandomBytes(300000, 3) + std::string(300000, 'z');
  MakeZip(temp / "a.zip", {{"AP12/QB-Folder/ZEL.exe", big, true},
                           {"AP12/QB-Folder/lang/ZELBridge.xml", "<xml/>", false},
                           {"AP12/empty/", ""},
                           {"AP12\\0\\win.ini", "[x]"}});
  WriteFile(temp / "work/AP12/QB-Folder/ZEL.exe", "old");
  // Without root's rights a 0444 file cannot be opened for writing, so unpacking over it has to do
  // more than open and overwrite.
  ASSERT_EQ(::chmod((temp / "work/AP12/QB-Folder/ZEL.exe").c_str(), 0444), 0);
  auto result = ExtractZipFile(temp / "a.zip", temp / "work");
  ASSERT_TRUE(result.IsOk()) << result.Text();
  EXPECT_TRUE(ReadFile(temp / "work/AP12/QB-Folder/ZEL.exe") == big);
  EXPECT_EQ(ReadFile(temp / "work/AP12/QB-Folder/lang/ZELBridge.xml"), "<xml/>");
  EXPECT_TRUE(std::filesystem::is_directory(temp / "work/AP12/empty"));
  EXPECT_EQ(ReadFile(temp / "work/AP12/0/win.ini"), "[x]");
  auto missing = ExtractZipFile(temp / "missing.zip", temp / "work");
  EXPECT_EQ(missing.kind, Kind::kFileError);
  EXPECT_EQ(missing.fault.error, ENOENT);
}

// One bad entry anywhere refuses the whole archive before its first file is written.
TEST(ExtractZipFile, RefusesAnArchiveWithAnEntryThatLeavesTheFolder) {
  struct Case {
    ZipEntry bad;
    const char* says;
  } cases[] = {
      {{"../escaped.txt", "x"}, "\"../escaped.txt\" would land outside the work folder"},
      {{"AP12/../../escaped2.txt", "x"}, "would land outside the work folder"},
      {{"/tmp/absolute.txt", "x"}, "would land outside the work folder"},
      {{"C:\\Windows\\evil.ini", "x"}, "would land outside the work folder"},
      {{"AP12/link", "/etc", true, true}, "\"AP12/link\" is a symbolic link"},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    std::filesystem::create_directories(temp / "work");
    // The good entry comes first: an extractor that checked names while writing would already have
    // left good.txt behind when it met the bad one.
    MakeZip(temp / "evil.zip", {{"AP12/QB-Folder/good.txt", "good"}, c.bad});
    auto result = ExtractZipFile(temp / "evil.zip", temp / "work");
    EXPECT_EQ(result.kind, Kind::kDamaged) << c.bad.name;
    EXPECT_NE(result.Text().find(c.says), std::string::npos) << result.Text();
    EXPECT_TRUE(std::filesystem::is_empty(temp / "work")) << c.bad.name;
    // This is where "../escaped.txt" would land, one level above work. "AP12/../../escaped2.txt"
    // ends at the same level, because its first ".." only cancels AP12.
    EXPECT_FALSE(std::filesystem::exists(temp / "escaped.txt"));
  }
}

TEST(ExtractZipFile, NeverWritesThroughALinkAlreadyInTheFolder) {
  TempFolder temp;
  std::filesystem::create_directories(temp / "work");
  std::filesystem::create_directories(temp / "outside");
  // A harmless name such as AP12/x.txt would end up in outside through this link, so checking
  // entry names is not enough; the folders on disk count too. The fault names the link, and the
  // later entry other/y.txt is not unpacked either.
  std::filesystem::create_directory_symlink(temp / "outside", temp / "work/AP12");
  MakeZip(temp / "a.zip", {{"AP12/x.txt", "x"}, {"other/y.txt", "y"}});
  auto result = ExtractZipFile(temp / "a.zip", temp / "work");
  EXPECT_EQ(result.kind, Kind::kFileError);
  EXPECT_EQ(result.fault.file, temp / "work/AP12");
  EXPECT_FALSE(std::filesystem::exists(temp / "outside/x.txt"));
  EXPECT_FALSE(std::filesystem::exists(temp / "work/other/y.txt"));
}

TEST(ExtractZipFile, DamagedArchivesAreNamedAsSuch) {
  TempFolder temp;
  std::string payload = RandomBytes(200000, 5);
  MakeZip(temp / "good.zip", {{"AP12/first.bin", "first", false}, {"AP12/second.bin", payload, false}});
  const std::string zip = ReadFile(temp / "good.zip");
  std::string corrupt = zip;
  // Works only because the entry is stored uncompressed: the payload then stands in the ZIP byte
  // for byte and can be found by its first 64 bytes.
  std::size_t at = corrupt.find(payload.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  // Changes one byte well inside the data and leaves names and sizes intact, so the checksum alone
  // can tell.
  corrupt[at + 1000] ^= 0x55;

  // A ZIP file keeps its directory at the end, so the half that remains has lost it and cannot be
  // opened, while the changed entry shows only when its data is read.
  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"cut in half", zip.substr(0, zip.size() / 2), "cannot be read as a ZIP file"},
      {"random bytes", RandomBytes(1000, 9), "cannot be read as a ZIP file"},
      {"an entry whose bytes changed", corrupt, "\"AP12/second.bin\" is damaged: CRC error"},
  };
  for (const Case& c : cases) {
    WriteFile(temp / "damaged.zip", c.bytes);
    // Emptied for each case, so that a second.bin found below can only come from this one.
    std::filesystem::remove_all(temp / "work");
    std::filesystem::create_directories(temp / "work");
    auto result = ExtractZipFile(temp / "damaged.zip", temp / "work");
    EXPECT_EQ(result.kind, Kind::kDamaged) << c.what;
    EXPECT_NE(result.Text().find(c.says), std::string::npos) << c.what << ": " << result.Text();
    EXPECT_FALSE(std::filesystem::exists(temp / "work/AP12/second.bin")) << c.what;
  }
}

}  // namespace
