#pragma once
// The journal of a patch run's changes to the installation, "Refitter.journal" in the work
// folder, so that the next run can finish or undo a run that was killed.
//
// A run writes the plan before it stages its first file: the folders it will create, every
// target a staged file will replace or create, and the settings edits it will make. Staged
// files lie beside their targets as ".NAME.refitter-new"; a replaced file's old version is
// kept as ".NAME.refitter-undo" until the run ends. Both names follow from the target, so the
// journal names only targets and nothing else can be renamed through it. Then lines are
// appended, each flushed before what it announces is done:
//   "staged"    every staged file is on disk: from here the run is finished, never undone
//   "ini-kept"  a settings file's old version was kept before its edit
//   "ini-made"  a settings file is about to be created by its edit
//   "undo"      the run failed after "staged" and puts everything back
// The plan is written whole under a temporary name and renamed into place, so it is never
// torn; an appended line that was cut short (a power cut) is not taken.
//
// Text: a header line, then one record per line, fields separated by tabs; backslash, tab,
// line feed and carriage return in a field are escaped as \\, \t, \n and \r.
//
// Owned by the patch run and used on its thread only.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/unique_fd.h"
#include "refitter/file_fault.h"

namespace refitter {

inline constexpr const char* kJournalName = "Refitter.journal";
inline constexpr std::string_view kJournalStaged = "staged";
inline constexpr std::string_view kJournalUndo = "undo";
// Beyond these the journal is not one this program wrote.
inline constexpr std::size_t kMaxJournalLine = 64 * 1024;
inline constexpr std::size_t kMaxJournalRecords = 1 << 20;

struct JournalRecord {
  enum class Kind {
    kFolder,   // a folder the run creates
    kReplace,  // a target that exists: its staged file replaces it
    kCreate,   // a target that does not exist: its staged file becomes it
    kIniEdit,  // a settings edit the run makes after the copy
    kIniKept,  // before an edit: the settings file's old version was kept
    kIniMade,  // before an edit: the settings file did not exist
  };
  Kind kind = Kind::kFolder;
  std::string path;                 // absolute; text rather than a path object, which costs a
                                    // list of its components for every file of a payload
  std::string section, key, value;  // kIniEdit

  bool operator==(const JournalRecord&) const = default;
};

struct JournalContent {
  std::vector<JournalRecord> records;  // in the order written
  bool staged = false;
  bool undo = false;

  bool operator==(const JournalContent&) const = default;
};

// Where a target's staged file and kept old version lie.
std::string StagedName(const std::string& target);
std::string KeptName(const std::string& target);

// The plan as text, header included. Pure.
std::string JournalPlanText(const std::vector<JournalRecord>& plan);
// One appended line: a state ("staged", "undo") or a record (kIniKept, kIniMade). Pure.
std::string JournalStateLine(std::string_view state);
std::string JournalRecordLine(const JournalRecord& record);

// Reads a journal's text; an unterminated last line is left out. Nothing, with `why` set, when
// the text is not a journal of this program. Pure; bounded by kMaxJournalLine and
// kMaxJournalRecords.
std::optional<JournalContent> ParseJournal(std::string_view text, std::string& why);

// The journal file of a run in progress.
class CInstallJournal {
 public:
  explicit CInstallJournal(std::filesystem::path workFolder);

  std::filesystem::path Path() const;
  bool Open() const { return m_fd.Valid(); }

  // Writes the plan under a temporary name, flushes it, renames it into place and flushes the
  // folder. Fails when a journal is there already.
  [[nodiscard]] std::optional<FileFault> Create(const std::vector<JournalRecord>& plan);
  // Opens the journal a killed run left, for appending.
  [[nodiscard]] std::optional<FileFault> OpenExisting();
  // Appends a line and flushes it.
  [[nodiscard]] std::optional<FileFault> Append(const std::string& line);
  // Removes the journal and flushes the folder: the run is over.
  [[nodiscard]] std::optional<FileFault> Remove();

 private:
  std::filesystem::path m_workFolder;
  platform::UniqueFd m_fd;
};

// The journal a killed run left in the work folder: nothing when there is none, its content,
// or why it cannot be read.
std::variant<std::monostate, JournalContent, FileFault> ReadJournal(const std::filesystem::path& workFolder);

}  // namespace refitter
