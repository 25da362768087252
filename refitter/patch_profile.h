#pragma once
// The patch profile: the [Info] keys, the numbered lists and the PosRun sections of the INI
// text that a patch carries as its resource INI 129.
//
// The reader works on a ProfileSource, so the same code reads the profile file of a run and
// any text a test or fuzzer hands it. Plain values; any thread.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class IniDocument;
}

namespace refitter {

// Profile strings are read with 260-character buffers: at most this many characters of value.
inline constexpr std::size_t kMaxProfileChars = 259;
inline constexpr std::string_view kNone = "NONE";

class ProfileSource {
 public:
  virtual ~ProfileSource() = default;
  // Already cut to kMaxProfileChars characters.
  virtual std::string String(std::string_view section, std::string_view key, std::string_view def) const = 0;
  virtual int Int(std::string_view section, std::string_view key, int def) const = 0;
};

// A profile file read with the platform's profile strings.
class ProfileFile final : public ProfileSource {
 public:
  explicit ProfileFile(std::filesystem::path file) : m_file(std::move(file)) {}
  std::string String(std::string_view section, std::string_view key, std::string_view def) const override;
  int Int(std::string_view section, std::string_view key, int def) const override;
  const std::filesystem::path& Path() const { return m_file; }

 private:
  std::filesystem::path m_file;
};

// A profile held as text, for tests and the fuzz target: the same parser as the file layer.
class ProfileText final : public ProfileSource {
 public:
  explicit ProfileText(std::string_view bytes);
  ~ProfileText() override;
  std::string String(std::string_view section, std::string_view key, std::string_view def) const override;
  int Int(std::string_view section, std::string_view key, int def) const override;

 private:
  std::unique_ptr<platform::IniDocument> m_document;
};

// One extra executable (section PosRun<n>).
struct PosRunEntry {
  int fileSource = 0;  // 1: FilePos lies in the install folder; else in the archive
  int order = 0;       // 0 before the copy, 1 after, other values both
  std::string filePos;
};

struct PatchProfile {
  std::string caption{kNone};
  std::string path{kNone};
  std::string regKey{kNone};
  int isReg = 0;
  std::string fileName{kNone};
  int isCheckVer = 1;
  std::string checkVersion{kNone};
  std::string zipName{kNone};

  std::vector<PosRunEntry> posRun;
  std::vector<std::string> folderDest;  // FloderDest<n>
  std::vector<std::string> cmdOrder;    // CmdOrder<n>, with CmdText<n> beside it
  std::vector<std::string> cmdText;
  std::vector<std::string> iniPath;     // IniIniPath<n>, with the three lists below
  std::vector<std::string> iniSection;
  std::vector<std::string> iniKeyName;
  std::vector<std::string> iniValues;
};

// Every numbered list ends at the first index whose leading key reads as "NONE"; bounded so
// that a hostile profile cannot make it run for ever.
inline constexpr int kMaxListItems = 10000;

PatchProfile ReadPatchProfile(const ProfileSource& source);

// The leading decimal integer of a text by the C library's atoi rule (blanks, sign, digits);
// 0 when there are no digits. Saturates instead of overflowing.
long long LeadingInteger(std::string_view text);

}  // namespace refitter
