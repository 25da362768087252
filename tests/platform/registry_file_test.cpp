/*
 * Feeds hand-built registry exports to RegistryHive::Parse and checks the keys, values and
 * sub-keys the hive then reports. Small helpers turn a string into the bytes the parser takes,
 * widen ASCII to UTF-16 and read a value back as text. The last test goes through a real file
 * instead: it writes one under a temporary root, and QB_ROOT must point there before
 * LoadRegistryView is called.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry_file.h"

namespace {

using platform::RegistryHive;
using platform::RegistryText;

// The span borrows the string's memory, so a temporary passed here lasts just long enough for the
// Parse call around it.
std::span<const std::byte> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::string Utf16(std::string_view ascii) {
  // FF FE is the little-endian byte order mark; each character then follows low byte first, so 'A'
  // becomes 41 00.
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::string Text(const RegistryHive& hive, std::string_view key, std::string_view name) {
  auto data = hive.Value(key, name);
  return data ? RegistryText(*data) : std::string("<missing>");
}

// C++ and the export format each escape backslashes, so four here are two in the file and one in
// the value. Gone and Removed are set before they are deleted, so lines must apply in order.
const char* const kExport5 =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ZEL.exe]\r\n"
    "@=\"C:\\\\Program Files\\\\Quenbrook\\\\ZEL\\\\ZEL.exe\"\r\n"
    "\"Path\"=\"C:\\\\Program Files\\\\Quenbrook\\\\ZEL\\\\\"\r\n"
    "\"Quote \\\"q\\\"\"=\"say \\\"hi\\\"\"\r\n"
    "\"Count\"=dword:0000002a\r\n"
    "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
    "\"Blob\"=hex:01,02,\\\r\n"
    "  03,04\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Other]\r\n"
    "\"Path\"=\"ignored\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenbrook\\b-second]\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenbrook\\A-first]\r\n"
    "\"Gone\"=\"x\"\r\n"
    "\"Gone\"=-\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenbrook\\Removed\\Child]\r\n"
    "\"v\"=\"1\"\r\n"
    "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenbrook\\Removed]\r\n";

TEST(RegistryFile, ReadsTheUtf16ExportWithEveryValueForm) {
  auto hive = RegistryHive::Parse(Bytes(Utf16(kExport5)));
  ASSERT_TRUE(hive);
  const char* key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ZEL.exe";
  EXPECT_EQ(Text(*hive, key, ""), "C:\\Program Files\\Quenbrook\\ZEL\\ZEL.exe");
  EXPECT_EQ(Text(*hive, key, "Path"), "C:\\Program Files\\Quenbrook\\ZEL\\");
  EXPECT_EQ(Text(*hive, "software\\MICROSOFT\\windows\\currentversion\\app paths\\zel.EXE\\", "PATH"),
            "C:\\Program Files\\Quenbrook\\ZEL\\");
  EXPECT_EQ(Text(*hive, key, "Quote \"q\""), "say \"hi\"");
  EXPECT_EQ(Text(*hive, key, "Expand"), "%A%");

  auto count = hive->Value(key, "Count");
  ASSERT_TRUE(count);
  // dword:0000002a is 42, kept as four bytes with the lowest first: 2a 00 00 00.
  EXPECT_EQ(*count, (std::vector<std::byte>{std::byte{42}, std::byte{0}, std::byte{0}, std::byte{0}}));
  auto blob = hive->Value(key, "Blob");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 4u);
  EXPECT_EQ((*blob)[3], std::byte{4});

  EXPECT_FALSE(hive->HasKey("Software\\Other"));
  EXPECT_FALSE(hive->Value("SOFTWARE\\Quenbrook\\A-first", "Gone"));
  EXPECT_TRUE(hive->HasKey("SOFTWARE\\Quenbrook\\A-first"));
  EXPECT_FALSE(hive->HasKey("SOFTWARE\\Quenbrook\\Removed\\Child"));
  EXPECT_FALSE(hive->HasKey("SOFTWARE\\Quenbrook\\Removed"));
  // Sub-keys come in case-insensitive order, spelled as the file has them.
  EXPECT_EQ(hive->SubKeys("SOFTWARE\\Quenbrook"), (std::vector<std::string>{"A-first", "b-second"}));
  EXPECT_TRUE(hive->HasKey("SOFTWARE\\Microsoft"));  // parents exist implicitly
  EXPECT_TRUE(hive->HasKey("\\SOFTWARE\\\\Quenbrook\\"));   // empty components name no key
  EXPECT_EQ(hive->SubKeys("SOFTWARE\\\\Quenbrook\\").size(), 2u);
}

TEST(RegistryFile, ReadsTheSingleByteExport) {
  // The lone E9 byte is not valid UTF-8, so it is read as one single-byte character and comes out
  // as C3 A9.
  std::string latin1 =
      "REGEDIT4\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenbrook\\ZEL]\r\n"
      "\"Path\"=\"C:\\\\Caf\xE9\"\r\n"
      "\"Expand\"=hex(2):25,41,25,00\r\n";
  auto hive = RegistryHive::Parse(Bytes(latin1));
  ASSERT_TRUE(hive);
  EXPECT_EQ(Text(*hive, "SOFTWARE\\Quenbrook\\ZEL", "Path"), "C:\\Caf\xC3\xA9");
  EXPECT_EQ(Text(*hive, "SOFTWARE\\Quenbrook\\ZEL", "Expand"), "%A%");

  // Bytes that already form valid UTF-8 must come through unchanged, not be widened a second time;
  // lines here end in a bare line feed.
  std::string utf8 = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"Caf\xC3\xA9\"\n";
  auto second = RegistryHive::Parse(Bytes(utf8));
  ASSERT_TRUE(second);
  EXPECT_EQ(Text(*second, "K", "v"), "Caf\xC3\xA9");
}

TEST(RegistryFile, RefusesTextThatIsNoExportAndSurvivesDamagedLines) {
  for (const std::string& bad : {std::string(), std::string("[HKEY_LOCAL_MACHINE\\A]\n"),
                                 std::string("REGEDIT5\n"), std::string("\xFF\xFE", 2)}) {
    EXPECT_FALSE(RegistryHive::Parse(Bytes(bad))) << bad;
  }
  // The key line lacks its closing bracket, yet A must still open for the good value to be found
  // there. The text ends inside a continued hex value.
  std::string damaged =
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n\"unterminated=\"x\n\"v\"=dword:xyz\n\"w\"=hex(zz):00\n"
      "\"ok\"=\"fine\"\n\"tail\"=hex:0\n\"cont\"=hex:01,\\";
  auto hive = RegistryHive::Parse(Bytes(damaged));
  ASSERT_TRUE(hive);
  EXPECT_EQ(Text(*hive, "A", "ok"), "fine");
  EXPECT_FALSE(hive->Value("A", "v"));
  EXPECT_FALSE(hive->Value("A", "tail"));
}

TEST(RegistryFile, TextOfDataStopsAtTheFirstNul) {
  auto wide = [](std::string_view ascii) {
    std::vector<std::byte> out;
    for (char c : ascii) out.insert(out.end(), {static_cast<std::byte>(c), std::byte{0}});
    return out;
  };
  // The explicit length carries the NUL into the string; a plain literal would end at "ab" and
  // test nothing.
  EXPECT_EQ(RegistryText(wide(std::string("ab\0cd", 5))), "ab");
  EXPECT_EQ(RegistryText(wide("abc")), "abc");
  // Five bytes in the end: two whole units and a half one, which is dropped.
  auto odd = wide("ab");
  odd.push_back(std::byte{'x'});
  EXPECT_EQ(RegistryText(odd), "ab");
  // A dword read as text, as the registry lookup does without looking at the type.
  EXPECT_EQ(RegistryText(std::vector<std::byte>{std::byte{'A'}, std::byte{0}, std::byte{0}, std::byte{0}}), "A");
}

TEST(RegistryFile, ViewsAreFilesUnderTheRoot) {
  // mkdtemp fills in the XXXXXX in place, so root is taken only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "qb-reg-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path root = pattern;
  ::setenv("QB_ROOT", root.c_str(), 1);
  EXPECT_FALSE(platform::LoadRegistryView(platform::RegistryView::k64));
  std::filesystem::create_directories(root / "etc/quenbrook/registry");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(root / "etc/quenbrook/registry/HKLM32.reg", std::ios::binary)
      << Utf16("Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"v\"=\"32\"\r\n");
  auto hive = platform::LoadRegistryView(platform::RegistryView::k32);
  ASSERT_TRUE(hive);
  EXPECT_EQ(Text(*hive, "K", "v"), "32");
  ::unsetenv("QB_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
