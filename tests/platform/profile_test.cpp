/*
 * Tests the reading and writing of INI files with the rules of the Windows profile functions. Most
 * tests put exact bytes into a file in a temporary folder, make one call, and compare the returned
 * value or the whole file afterwards. Two tests fork writers to show that concurrent updates are
 * not lost and that a reader never meets a half-written file. The last test drives the document
 * class directly, checking that parsing and serializing give back the same bytes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/fork_child.h"
#include "tests/support/temp_folder.h"
#include "platform/ini_document.h"
#include "platform/profile.h"

namespace fs = std::filesystem;
using platform::GetPrivateProfileInt;
using platform::GetPrivateProfileString;
using platform::WritePrivateProfileString;

namespace {

using testsupport::ChildSucceeded;
using testsupport::ForkChild;
using testsupport::TempFolder;

using testsupport::ReadFile;
using testsupport::WriteFile;

// Writes the byte-order mark FF FE and then each code unit with its low byte first: U+20AC becomes
// AC 20. Characters beyond 16 bits are already two units in the input and need no special care.
std::string Utf16Le(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_folder.Path().empty()); }
  fs::path File(const char* name = "test.ini") const { return m_folder.Path() / name; }

  TempFolder m_folder;
};

struct ReadCase {
  const char* what;
  std::string content;
  const char* section;
  const char* key;
  // Comparing against "DEF" separates a key that is missing from one that is present with an empty
  // value.
  const char* expected;  // "DEF" is the default
};

TEST_F(ProfileTest, ReadsWithWindowsSemantics) {
  // A search stops at the first section of the given name: with [S] holding k and a later [s]
  // holding j, looking up j gives the default. One pair of matching quotes is removed after the
  // blanks are trimmed, so blanks inside the quotes survive and ""a"" becomes "a" with its inner
  // quotes.
  const ReadCase cases[] = {
      {"names ignore case", "[Setup]\nIsServiceOn=1\n", "setup", "ISSERVICEON", "1"},
      {"blanks around names and value", "[S]\n  Key \t=   some value \t\n", " S ", "key", "some value"},
      {"double quotes removed", "[S]\nk=\"  quoted  \"\n", "S", "k", "  quoted  "},
      {"single quotes removed", "[S]\nk='x'\n", "S", "k", "x"},
      {"only one pair of quotes", "[S]\nk=\"\"a\"\"\n", "S", "k", "\"a\""},
      {"mismatched quotes stay", "[S]\nk=\"a'\n", "S", "k", "\"a'"},
      {"a lone quote stays", "[S]\nk=\"\n", "S", "k", "\""},
      {"value holds '='", "[S]\nk=a=b\n", "S", "k", "a=b"},
      {"empty value is not the default", "[S]\nk=\n", "S", "k", ""},
      {"missing key", "[S]\nk=1\n", "S", "j", "DEF"},
      {"missing section", "[S]\nk=1\n", "T", "k", "DEF"},
      {"key of another section", "[S]\n[T]\nk=1\n", "S", "k", "DEF"},
      {"first of duplicate keys", "[S]\nk=1\nK=2\n", "S", "k", "1"},
      {"first of duplicate sections", "[S]\nk=1\n[s]\nk=2\nj=3\n", "S", "k", "1"},
      {"later duplicate section unread", "[S]\nk=1\n[s]\nk=2\nj=3\n", "S", "j", "DEF"},
      {"line without '='", "[S]\nk\n", "S", "k", "DEF"},
      {"comment line", "[S]\n;k=1\n  ; j=2\n", "S", "k", "DEF"},
      {"key before any section", "k=1\n[S]\n", "S", "k", "DEF"},
      {"blanks inside brackets", "[ S ]\nk=v\n", "S", "k", "v"},
      {"unclosed header is no section", "[S\nk=v\n", "S", "k", "DEF"},
      {"CRLF line ends", "[S]\r\nk=v\r\n", "S", "k", "v"},
      {"no final line end", "[S]\nk=v", "S", "k", "v"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "v"},
      {"UTF-16 LE file", Utf16Le(u"[S]\r\nk=v\u00E4lue \u20AC\r\n"), "s", "K", "v\u00E4lue \u20AC"},
      {"empty file", "", "S", "k", "DEF"},
  };
  for (const ReadCase& c : cases) {
    // All cases reuse one path, so an answer remembered from the previous content would show up as
    // a wrong value.
    WriteFile(File(), c.content);
    EXPECT_EQ(GetPrivateProfileString(c.section, c.key, "DEF", File()), c.expected) << c.what;
  }
}

TEST_F(ProfileTest, DefaultWhenFileMissingAndLosesTrailingBlanks) {
  EXPECT_EQ(GetPrivateProfileString("S", "k", "NONE", File("missing.ini")), "NONE");
  // Trailing blanks are cut from the default as well, even when there is no file to read.
  EXPECT_EQ(GetPrivateProfileString("S", "k", "NONE \t ", File("missing.ini")), "NONE");
  EXPECT_EQ(GetPrivateProfileInt("S", "k", -1, File("missing.ini")), -1);
  EXPECT_EQ(GetPrivateProfileString("S", "k", "x", m_folder.Path()), "x");  // a folder
}

TEST_F(ProfileTest, ReadsLeadingInteger) {
  // The default of -1 is for a missing key only; a value without leading digits gives 0. Reading
  // stops at the first character that is no digit, so "12abc" gives 12 and "0x10" gives 0. A sign
  // must touch its digits, and values out of range stop at INT_MAX or INT_MIN instead of wrapping.
  const std::pair<const char*, int> cases[] = {
      {"42", 42},          {"-7", -7},      {"+5", 5},          {"12abc", 12},
      {"abc", 0},          {"", 0},         {"- 3", 0},         {"\"9\"", 9},
      {"0x10", 0},         {"007", 7},      {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
      {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
  };
  for (const auto& [value, expected] : cases) {
    WriteFile(File(), std::string("[Svr]\nPort=") + value + "\n");
    EXPECT_EQ(GetPrivateProfileInt("svr", "port", -1, File()), expected) << value;
  }
  EXPECT_EQ(GetPrivateProfileInt("Svr", "Other", -1, File()), -1);
}

struct EditCase {
  const char* what;
  std::optional<std::string> before;  // nullopt: no file
  const char* section;
  // Without a key the call deletes the whole section, even if a value is passed.
  std::optional<const char*> key;
  // Without a value the key is deleted, whereas an empty string keeps it and writes "k=".
  std::optional<const char*> value;
  std::string after;
};

TEST_F(ProfileTest, EditsKeepEveryOtherLine) {
  // A replacement touches only the value: "  Port = 80 " becomes "  Port = 8080", with indent and
  // spacing kept and the old trailing blank gone. Replacing changes the first copy, the one a read
  // returns, but deleting removes every copy, since otherwise a later duplicate would come to
  // light. Added lines go before the blank lines that end a section, use the file's own line
  // ending, and first complete a last line that has none.
  const EditCase cases[] = {
      {"creates the file", std::nullopt, "Setup", "IsServiceOn", "1", "[Setup]\nIsServiceOn=1\n"},
      {"adds a key after the section's last line", "[A]\nx=1\n\n[B]\ny=2\n", "a", "z", "3",
       "[A]\nx=1\nz=3\n\n[B]\ny=2\n"},
      {"adds a key to an empty last section", "[A]", "A", "k", "v", "[A]\nk=v\n"},
      {"adds a section at the end", "; head\r\n[A]\r\nx=1", "B", "y", "2",
       "; head\r\n[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
      {"replaces the value in place", "; c\n[A]\n  Port = 80 \nodd line\n#x\n", "a", "PORT", "8080",
       "; c\n[A]\n  Port = 8080\nodd line\n#x\n"},
      {"keeps CRLF and LF as they are", "[A]\r\nx=1\ny=2\r\n", "A", "x", "5", "[A]\r\nx=5\ny=2\r\n"},
      {"replaces only the first copy", "[A]\nk=1\nk=2\n[a]\nk=3\n", "A", "k", "9",
       "[A]\nk=9\nk=2\n[a]\nk=3\n"},
      {"keeps the byte-order mark", "\xEF\xBB\xBF[A]\nx=1\n", "A", "x", "2", "\xEF\xBB\xBF[A]\nx=2\n"},
      {"writes an empty value", "[A]\nx=1\n", "A", "x", "", "[A]\nx=\n"},
      {"deletes every copy of a key", "[A]\nk=1\nj=0\nK=2\n[B]\nk=3\n", "A", "k", std::nullopt,
       "[A]\nj=0\n[B]\nk=3\n"},
      {"deletes every copy of a section", "top\n[A]\nx=1\n; note\n[B]\ny=2\n[a]\nz=3\n", "A",
       std::nullopt, std::nullopt, "top\n[B]\ny=2\n"},
      {"deleting a missing key changes nothing", "[A]\r\nx=1", "A", "y", std::nullopt, "[A]\r\nx=1"},
      {"deleting a missing section changes nothing", "[A]\nx=1\n", "B", std::nullopt, "v",
       "[A]\nx=1\n"},
  };
  for (const EditCase& c : cases) {
    // Clears the previous case's result, so that a case without earlier content really starts with
    // no file.
    fs::remove(File());
    if (c.before) WriteFile(File(), *c.before);
    EXPECT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, File())) << c.what;
    EXPECT_EQ(ReadFile(File()), c.after) << c.what;
  }
}

TEST_F(ProfileTest, EditsUtf16FileInItsOwnEncoding) {
  WriteFile(File(), Utf16Le(u"; \u00FCber\r\n[A]\r\nx=1\r\n"));
  // Callers pass and receive UTF-8 while the file stays UTF-16. The added line must follow the
  // file's CRLF endings, and the byte-order mark must not be written twice.
  ASSERT_TRUE(WritePrivateProfileString("A", "name", "\u00E4", File()));
  EXPECT_EQ(ReadFile(File()), Utf16Le(u"; \u00FCber\r\n[A]\r\nx=1\r\nname=\u00E4\r\n"));
  EXPECT_EQ(GetPrivateProfileString("A", "name", "", File()), "\u00E4");
}

TEST_F(ProfileTest, RefusesWritesThatWouldNotReadBack) {
  const std::string before = "[A]\nx=1\n";
  const struct {
    const char* section;
    const char* key;
    // A std::string, because one case holds a NUL byte that a plain C string would end at.
    std::string value;
  } cases[] = {
      {"A", "x", "1\n[B]\ny=2"}, {"A", "x", "a\rb"}, {"A", "x", std::string("a\0b", 3)},
      {"A", "k=j", "1"},          {"A", "", "1"},    {"A", "[k]", "1"},
      {"A", ";k", "1"},           {"A]", "k", "1"},  {"", "k", "1"},
      {"A\nB", "k", "1"},
  };
  WriteFile(File(), before);
  for (const auto& c : cases) {
    EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, File()))
        << c.section << "/" << c.key;
  }
  // One comparison after the loop is enough, as every refused write was aimed at this same file.
  EXPECT_EQ(ReadFile(File()), before);

  // A UTF-16 file holds text only.
  const std::string utf16 = Utf16Le(u"[A]\r\nx=1\r\n");
  WriteFile(File(), utf16);
  // The byte FF occurs in no valid UTF-8 text, so it has no UTF-16 form; the write must fail
  // without touching the file.
  EXPECT_FALSE(WritePrivateProfileString("A", "x", "\xFF", File()));
  EXPECT_EQ(ReadFile(File()), utf16);
}

TEST_F(ProfileTest, WriteIntoMissingFolderFailsAndDeleteCreatesNothing) {
  EXPECT_FALSE(WritePrivateProfileString("A", "x", "1", m_folder.Path() / "no" / "x.ini"));
  EXPECT_FALSE(fs::exists(m_folder.Path() / "no"));
  // Deleting from a file that does not exist is a success, as there is nothing to remove, and it
  // must not leave an empty file behind.
  EXPECT_TRUE(WritePrivateProfileString("A", "x", std::nullopt, File()));
  EXPECT_TRUE(WritePrivateProfileString("A", std::nullopt, std::nullopt, File()));
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(ProfileTest, RewriteKeepsModeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(WritePrivateProfileString("A", "x", "1", File()));
  struct stat info {};
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // Set to something other than the 0644 of a new file, so a rewrite that fell back to the default
  // would be noticed.
  ASSERT_EQ(::chmod(File().c_str(), 0600), 0);
  ASSERT_TRUE(WritePrivateProfileString("A", "x", "2", File()));
  ASSERT_EQ(::stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Counts the folder's entries: the profile must be the only one after the rewrites.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_folder.Path()), fs::directory_iterator()), 1);
}

TEST_F(ProfileTest, OversizedFileReadsAsMissingAndIsNotReplaced) {
  // The lines around the filler add 10 bytes, so the file is 10 over the limit although its key
  // stands at the very start.
  std::string big = "[A]\nx=1\n;" + std::string(platform::kMaxProfileBytes, 'p') + "\n";
  WriteFile(File(), big);
  EXPECT_EQ(GetPrivateProfileString("A", "x", "DEF", File()), "DEF");
  // A file that reads as missing must not be taken for an empty one here, or the write would
  // replace all its content with a single key.
  EXPECT_FALSE(WritePrivateProfileString("A", "y", "2", File()));
  EXPECT_EQ(fs::file_size(File()), big.size());

  // A write that would push a file past the limit is refused as well.
  WriteFile(File(), "[A]\n;" + std::string(platform::kMaxProfileBytes - 12, 'p') + "\n");
  EXPECT_FALSE(WritePrivateProfileString("A", "key", "value", File()));
  EXPECT_TRUE(WritePrivateProfileString("A", "k", "v", File()));
}

TEST_F(ProfileTest, ConcurrentWritersInSeveralProcessesLoseNoKey) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 100;
  ASSERT_TRUE(WritePrivateProfileString("Keep", "me", "yes", File()));
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The process number is captured by value, so each child keeps its own. The children add 4 *
    // 100 = 400 distinct keys, and a read, change and write without a lock between processes would
    // drop some of them.
    children.push_back(ForkChild([&, p] {
      for (int round = 0; round < kRounds; ++round) {
        std::string key = "p" + std::to_string(p) + "r" + std::to_string(round);
        // Every writer also rewrites one key of its own, so lost updates show up as stale values.
        if (!WritePrivateProfileString("Shared", key, std::to_string(round), File()) ||
            !WritePrivateProfileString("Last", "p" + std::to_string(p), std::to_string(round),
                                       File())) {
          return false;
        }
      }
      return true;
    }));
  }
  // All writers must have ended before the checks, which expect the final state of the file.
  for (pid_t child : children) EXPECT_TRUE(ChildSucceeded(child));

  for (int p = 0; p < kProcesses; ++p) {
    for (int round = 0; round < kRounds; ++round) {
      std::string key = "p" + std::to_string(p) + "r" + std::to_string(round);
      ASSERT_EQ(GetPrivateProfileInt("Shared", key, -1, File()), round) << key;
    }
    // Each writer's last round is 99, so a smaller number means that an older copy of the file
    // overwrote a newer one.
    EXPECT_EQ(GetPrivateProfileInt("Last", "p" + std::to_string(p), -1, File()), kRounds - 1);
  }
  EXPECT_EQ(GetPrivateProfileString("Keep", "me", "", File()), "yes");
}

TEST_F(ProfileTest, ReaderNeverSeesATornFile) {
  const std::string shortValue = "short";
  const std::string longValue(512 * 1024, 'L');
  ASSERT_TRUE(WritePrivateProfileString("A", "big", shortValue, File()));
  // This section is added after the big value, so a file cut short would lose it; the reader looks
  // for both.
  ASSERT_TRUE(WritePrivateProfileString("Z", "end", "1", File()));

  pid_t writer = ForkChild([&] {
    for (int round = 0; round < 60; ++round) {
      // Starts with the 512 KiB value and then alternates, so the file keeps growing and shrinking
      // while it is read.
      if (!WritePrivateProfileString("A", "big", round % 2 ? shortValue : longValue, File())) {
        return false;
      }
    }
    return true;
  });
  ASSERT_GT(writer, 0);

  int reads = 0;
  int torn = 0;
  int status = 0;
  // Zero means that the writer is still running. The call that sees its end also collects its
  // status, which can be fetched only once.
  while (::waitpid(writer, &status, WNOHANG) == 0) {
    std::string big = GetPrivateProfileString("A", "big", "", File());
    std::string end = GetPrivateProfileString("Z", "end", "", File());
    // The two reads may see different versions of the file. That is no tear, because either value
    // of big is valid and end never changes.
    if ((big != shortValue && big != longValue) || end != "1") ++torn;
    ++reads;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Without a single read, a count of zero torn files would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

// Whatever the bytes, an unedited document writes back exactly what was read.
TEST(IniDocument, UneditedDocumentRoundTripsByteForByte) {
  // Includes input the parser cannot make sense of, such as lone CR, NUL bytes and invalid UTF-8,
  // since all of it has to survive a rewrite. The NUL case states its length because a plain
  // literal would stop at the first NUL.
  const std::string inputs[] = {
      "",
      "\n\n\r\n",
      "no section\nk=v",
      "[A]\rk=v\r",
      std::string("[A]\0\nk=\0v\n", 11),
      "\xEF\xBB\xBF",
      "[A]\n\xFF\xFE\xC0\x80 invalid utf-8\n",
      "   [ spaced ]   \n  key   =   value   \n",
      "[A]\r\n\r\n\r\n",
  };
  for (const std::string& input : inputs) {
    EXPECT_EQ(platform::IniDocument::Parse(input).Serialize(), input);
  }
  // This character takes two UTF-16 units, D83D DE00, and must come out of Lookup as one four-byte
  // UTF-8 sequence and not as two separate halves.
  std::string utf16 = Utf16Le(u"[A]\r\nk=\U0001F600\r\n");
  EXPECT_EQ(platform::IniDocument::Parse(utf16).Serialize(), utf16);
  EXPECT_EQ(platform::IniDocument::Parse(utf16).Lookup("A", "k"), "\xF0\x9F\x98\x80");
}

}  // namespace
