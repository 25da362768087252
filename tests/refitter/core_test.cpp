// The pure parts of the patch program: version check, profile reading, paths, log names,
// trailer and command line.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "refitter/command_line.h"
#include "refitter/container.h"
#include "refitter/exit_codes.h"
#include "refitter/native_path.h"
#include "refitter/patch_profile.h"
#include "refitter/program_image.h"
#include "refitter/result_log.h"
#include "refitter/target_lookup.h"
#include "refitter/version_check.h"
#include "tests/refitter/test_support.h"

namespace {

using namespace refitter;

TEST(VersionCheck, AcceptsByContainmentAsTheFieldExpects) {
  struct Case {
    const char* installed;
    const char* checkVersion;
    bool accepted;
  } cases[] = {
      {"18.4.2.7", "18.4", true},
      {"18.4.0.0", "15.11.1.0 or 18.4", true},
      {"16.11.3.1", "15.11.1.0 or 16.11", true},
      {"15.11.1.0", "15.11.1.0", true},
      {"15.11.1.5", "15.11.1.0", false},
      {"18.4.0.0", "8.4", true},    // the text 18.4 contains 8.4
      {"1.10.0.0", "1.1", true},    // 1.10 contains 1.1
      {"17.2.0.0", "18.4", false},
      {"18, 4, 1, 3", "18.4.1.3", true},
      {"18.4.1.3", "16.11 or", true},  // an empty last alternative passes everything
      {"18.4.1.3", "", false},         // present but empty: no alternative at all
      {"18.4.1.3", "NONE", false},
      {"18.4.0.0", "V18.4", true},     // "V18.4" contains "18.4"
      {"18.40.0.0", "V18.4", false},   // "18.40" and "V18.4" contain neither
      {"", "0", true},                 // no version information reads as 0.0.0.0
      {"", "18.4", false},
      {"18.4", "18.4.0.0", true},      // missing parts are 0
  };
  for (const Case& c : cases) EXPECT_EQ(VersionAccepted(c.installed, c.checkVersion), c.accepted) << c.installed << " / " << c.checkVersion;
}

// Four numbers come out whatever goes in. In "7.2b.x.9.9" the 2 is read up to the letter, x counts
// as 0 and the fifth part is dropped; commas with blanks separate as well as dots do.
TEST(VersionCheck, ComponentsAndAlternatives) {
  EXPECT_EQ(VersionComponents("18, 4, 1, 3"), (std::array<int, 4>{18, 4, 1, 3}));
  EXPECT_EQ(VersionComponents("18.4.1.3"), (std::array<int, 4>{18, 4, 1, 3}));
  EXPECT_EQ(VersionComponents("7.2b.x.9.9"), (std::array<int, 4>{7, 2, 0, 9}));
  EXPECT_EQ(VersionComponents(""), (std::array<int, 4>{0, 0, 0, 0}));
  using Pieces = std::vector<std::string_view>;
  // The pieces are views into the text and not copies, so the text has to outlive them; string
  // literals do.
  EXPECT_EQ(VersionAlternatives("15.11.1.0 or 16.11"), (Pieces{"15.11.1.0", "16.11"}));
  // A lone r is enough to split. Where "or" is written out, the blank and the o before the r do
  // not end up in the piece.
  EXPECT_EQ(VersionAlternatives("1.0r2.0"), (Pieces{"1.0", "2.0"}));
  EXPECT_EQ(VersionAlternatives("16.11 or"), (Pieces{"16.11", ""}));
  // No piece at all, unlike "16.11 or", which leaves an empty second piece. That difference
  // decides the check: an empty piece is contained in any version and accepts it, while no piece
  // accepts nothing.
  EXPECT_EQ(VersionAlternatives(""), Pieces{});
}

// Missing texts read as NONE and missing numbers as their own defaults, 1 for isCheckVer and 0 for
// isReg. Numbered lists start at index 0 and end at the first index that is missing or NONE,
// whatever follows.
TEST(PatchProfile, DefaultsListsAndTheirEnds) {
  ProfileText empty("");
  PatchProfile none = ReadPatchProfile(empty);
  EXPECT_EQ(none.caption, "NONE");
  EXPECT_EQ(none.zipName, "NONE");
  EXPECT_EQ(none.isReg, 0);
  EXPECT_EQ(none.isCheckVer, 1);
  EXPECT_TRUE(none.folderDest.empty() && none.cmdOrder.empty() && none.iniPath.empty() && none.posRun.empty());

  // Section and key names are written here in another case than in the next test, "[info]" and
  // "caption" against "[Info]" and "Caption", and both have to be found.
  ProfileText text(
      "[info]\n"
      "caption=Patch 18.4\n"
      "FloderDest1=/skipped\n"  // index 0 missing: the list is empty
      "CmdOrder0=0\nCmdText0=echo a\n"
      "CmdOrder1=2\n"             // CmdText1 missing keeps NONE
      "CmdOrder2=NONE\nCmdText2=never\n"
      "IniIniPath0=C:\\etc\\quenbrook\\x.ini\nIniSection0=S\nIniKeyName0=K\nIniValues0=V\n"
      "PosRunExe=ignored.exe\n"
      "[PosRun0]\nFilePos=tool.exe\nOrder=2\n"
      "[PosRun1]\nFilePos=C:\\\\bin\\x.exe\nFileSource=1\nOrder=1\n"
      "[PosRun3]\nFilePos=never.exe\n");
  PatchProfile p = ReadPatchProfile(text);
  EXPECT_EQ(p.caption, "Patch 18.4");
  EXPECT_TRUE(p.folderDest.empty());
  EXPECT_EQ(p.cmdOrder, (std::vector<std::string>{"0", "2"}));
  // cmdOrder decides how long the list is, and cmdText is filled up with NONE where its key is
  // missing, so the same index fits both.
  EXPECT_EQ(p.cmdText, (std::vector<std::string>{"echo a", "NONE"}));
  ASSERT_EQ(p.iniPath.size(), 1u);
  EXPECT_EQ(p.iniValues[0], "V");
  // PosRun2 is missing, so PosRun3 is not reached. The PosRunExe key under [info] adds no entry.
  ASSERT_EQ(p.posRun.size(), 2u);
  EXPECT_EQ(p.posRun[0].order, 2);
  EXPECT_EQ(p.posRun[0].fileSource, 0);
  EXPECT_EQ(p.posRun[1].fileSource, 1);
  // The doubled backslash stays doubled: a value is handed on as it stands in the file, without
  // reading escapes.
  EXPECT_EQ(p.posRun[1].filePos, "C:\\\\bin\\x.exe");
}

TEST(PatchProfile, ValuesAreCutTo259Characters) {
  std::string longValue(300, 'x');
  // Overwrites two of the x's, so the value stays 300 bytes long but holds 299 characters. The cut
  // falls after 258 x's and this letter, which makes 259 characters in 260 bytes; a cut counted in
  // bytes would split the letter.
  longValue.replace(258, 2, "\xC3\xA9");  // the 259th character is two bytes long
  ProfileText text("[Info]\nCaption=" + longValue + "\n");
  std::string caption = ReadPatchProfile(text).caption;
  EXPECT_EQ(caption.size(), 260u);
  EXPECT_TRUE(caption.ends_with("\xC3\xA9"));
}

// Drive C is the root folder itself and another drive is a lower-case folder under /mnt of that
// root. Paths that already begin with a slash are not moved under the root, and "C:relative" stays
// as it is because no separator follows the colon.
TEST(Paths, WindowsPathsAreReadAsDocumented) {
  refittest::TempFolder temp;
  refittest::ScopedRoot root(temp.Path());
  const std::string r = temp.Path().string();
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"C:\\Program Files\\Quenbrook\\ZEL", r + "/Program Files/Quenbrook/ZEL"},
      {"c:\\", r + "/"},
      {"D:\\Data\\x", r + "/mnt/d/Data/x"},
      {"/opt/zel/bin", "/opt/zel/bin"},
      {"relative\\dir", "relative/dir"},
      {"C:relative", "C:relative"},
  };
  for (const Case& c : cases) EXPECT_EQ(NativePath(c.in), c.out) << c.in;
}

// A trailing slash goes, and a path with ".exe" or ".EXE" in it also loses its last component. The
// ".exe" need not be at the end: "/opt/a.exe.d/sub/" loses sub because of the folder above it.
TEST(Paths, FolderCleanUp) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/opt/zel/", "/opt/zel"},
      {"/opt/zel/ZEL.exe", "/opt/zel"},
      {"/opt/zel/ZEL.EXE", "/opt/zel"},
      {"/opt/zel/ZEL.Exe", "/opt/zel/ZEL.Exe"},  // case-sensitive
      {"ZEL.exe", ""},
      {"/opt/a.exe.d/sub/", "/opt/a.exe.d"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanFolder(c.in), c.out) << c.in;
}

// No dot is looked for: "Patch" has five characters, so "P" is left and the log becomes P.log.
TEST(ResultLog, NameDropsTheLastFourCharacters) {
  EXPECT_EQ(ResultLogPath("/patches/Refitter.exe"), "/patches/Refitter.log");
  EXPECT_EQ(ResultLogPath("/p/Patch.bin"), "/p/Patch.log");
  EXPECT_EQ(ResultLogPath("/p/Patch"), "/p/P.log");
  EXPECT_EQ(ResultLogPath("/p/refitter"), "/p/refi.log");
  EXPECT_EQ(ResultLogPath("/p/Caf\xC3\xA9.exe"), "/p/Caf\xC3\xA9.log");
}

// The lengths are given explicitly because a view made from a plain literal ends at its first NUL
// and would lose the byte under test. Offset 0 is a valid answer and differs from no answer.
TEST(Trailer, OnlyFifteenDigitsAndANulGiveAnOffset) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> offset;
  } cases[] = {
      {std::string_view("000000001862656\0", 16), 1862656},
      {std::string_view("999999999999999\0", 16), 999999999999999},
      {std::string_view("000000000000000\0", 16), 0},
      {std::string_view("               \0", 16), std::nullopt},
      {std::string_view("   42abc\0\0\0\0\0\0\0\0", 16), std::nullopt},
      {"-000000000000005", std::nullopt},
      {"0000000018626560", std::nullopt},  // no NUL at the end
      {"PK\x05\x06 trailer?", std::nullopt},
      {std::string_view("00000000186265\0", 15), std::nullopt},  // one byte short
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrailerOffset({reinterpret_cast<const std::byte*>(c.text.data()), c.text.size()}), c.offset)
        << std::string(c.text.data(), c.text.size());
  }
}

TEST(ProgramImage, EndsWhereItsHeadersSay) {
  std::string program = refittest::ReadFile(refittest::RefitterProgram());
  auto reader = [](const std::string& bytes) {
    return [&bytes](uint64_t at, std::span<std::byte> into) {
      // Compares with what is left after at and does not add the two, since at + into.size() could
      // wrap around for offsets taken from a broken header.
      if (at > bytes.size() || into.size() > bytes.size() - at) return false;
      std::memcpy(into.data(), bytes.data() + at, into.size());
      return true;
    };
  };
  // The built program is its image and nothing more; anything appended lies beyond the end.
  EXPECT_EQ(ElfImageEnd(reader(program)), program.size());
  // Kept in a variable because the reader holds only a reference to the bytes and must not outlive
  // them.
  std::string container = program + std::string(5000, 'z');
  EXPECT_EQ(ElfImageEnd(reader(container)), program.size());

  struct Case {
    const char* what;
    std::string bytes;
  } notElf[] = {
      {"empty", ""},
      {"a ZIP file", "PK\x03\x04" + std::string(100, '\0')},
      {"big-endian ELF", "\x7f" "ELF\x02\x02" + std::string(100, '\0')},
      {"cut inside the header", program.substr(0, 40)},
      {"cut before the section headers", program.substr(0, program.size() / 2)},
  };
  for (const Case& c : notElf) EXPECT_EQ(ElfImageEnd(reader(c.bytes)), std::nullopt) << c.what;

  // Headers naming a section table of 65535 entries of 65535 bytes, which the file does not
  // hold: refused by its size in the file, never read (or held) whole.
  std::string huge = program.substr(0, 64);
  // Two neighbouring 16-bit fields, at bytes 58 and 60 of the 64-byte header. Their product is
  // 65535 * 65535, about 4 GB, claimed by a file that is 64 bytes long.
  huge.replace(58, 4, "\xff\xff\xff\xff");  // e_shentsize, e_shnum
  std::size_t largestRead = 0;
  // Notes the size of each request before passing it on, so a read that is then refused counts as
  // well. The limit checked below is the size of the ELF header.
  auto measured = [&](uint64_t at, std::span<std::byte> into) {
    largestRead = std::max(largestRead, into.size());
    return reader(huge)(at, into);
  };
  EXPECT_EQ(ElfImageEnd(measured), std::nullopt);
  EXPECT_LE(largestRead, 64u);
}

// "/s" makes a run silent only when it is the sole argument and spelled exactly so; "/S" or a
// second word leaves it interactive. Arguments that begin with a dash are judged in order, so "-s"
// before "--help" is an error, while "/s" before it still gives help.
TEST(CommandLine, SilentInteractiveAndTheLinuxOptions) {
  using Mode = CommandLine::Mode;
  struct Case {
    std::vector<const char*> args;
    Mode mode;
    // The argument that caused the usage error, and empty for the other modes.
    const char* bad;
  } cases[] = {
      {{}, Mode::kInteractive, ""},
      {{"/s"}, Mode::kSilent, ""},
      {{"/S"}, Mode::kInteractive, ""},
      {{"/s", "x"}, Mode::kInteractive, ""},
      {{"/s "}, Mode::kInteractive, ""},
      {{"-h"}, Mode::kHelp, ""},
      {{"--help"}, Mode::kHelp, ""},
      {{"/s", "--help"}, Mode::kHelp, ""},
      {{"--version"}, Mode::kVersion, ""},
      {{"--silent"}, Mode::kUsageError, "--silent"},
      {{"/s", "-"}, Mode::kUsageError, "-"},
      {{"-s", "--help"}, Mode::kUsageError, "-s"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"refitter"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandLine parsed = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(parsed.mode, c.mode) << shown;
    EXPECT_EQ(parsed.badArgument, c.bad) << shown;
  }
  // The help lists every end code the program can exit with.
  std::string usage = UsageText("patch.exe");
  // Looks for the code at the start of a line with two blanks on either side, so that 1 is not
  // found inside a longer number or in the running text.
  for (int code : {kEndOk, kEndUsage, kEndNotFound, kEndVersion, kEndCopyFailed, kEndBrokenPatch, kEndAnotherRun,
                   kEndLogNotWritten})
    EXPECT_NE(usage.find("\n  " + std::to_string(code) + "  "), std::string::npos) << code;
}

}  // namespace
