#pragma once
// What a patch run changes in the installation, journalled (install_journal.h) so that a
// failed run puts everything back and a killed one is finished or undone by the next run.
//
// First the run plans: the folders the copy creates, every target a staged file replaces or
// creates, the settings edits it makes after the copy. Begin writes the plan into the journal.
// Each target's new version is then written into a staged file beside it, the disk starting on
// it at once. FlushStaged brings every staged file to disk with one flush of each file system
// (file_systems.h) and marks the journal "staged": from there the run is finished, by this run
// or the next. PutInPlace renames a staged file over its target, the old version kept under a
// second name; Commit drops the old versions and, once the renames are on disk, the journal;
// Rollback puts back everything.
//
// Owned by the patch run and used on its thread only.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/unique_fd.h"
#include "refitter/file_fault.h"
#include "refitter/file_systems.h"
#include "refitter/install_journal.h"

namespace refitter {

class InstallTransaction {
 public:
  explicit InstallTransaction(std::filesystem::path workFolder);
  ~InstallTransaction();
  InstallTransaction(const InstallTransaction&) = delete;
  InstallTransaction& operator=(const InstallTransaction&) = delete;

  // Planning, before Begin; every path is taken as absolute, as the journal holds it. A folder
  // the copy needs, after its parent: created when missing, one level (its parent must be
  // there); a fault when a file in the path stands in its way.
  [[nodiscard]] std::optional<FileFault> PlanFolder(const std::filesystem::path& folder);
  // A target file: its number for the calls below, or a fault when it cannot be written (a
  // folder in its place, a file where a folder must be).
  [[nodiscard]] std::variant<std::size_t, FileFault> PlanFile(const std::filesystem::path& target);
  // A settings edit, made after the copy: its number for EditSettings.
  std::size_t PlanEdit(const std::filesystem::path& file, std::string section, std::string key, std::string value);

  // Writes the plan into the journal, then creates the planned folders.
  [[nodiscard]] std::optional<FileFault> Begin();
  bool Begun() const { return m_journalFile.Open(); }

  // The target's staged file, opened empty for writing.
  [[nodiscard]] std::variant<platform::UniqueFd, FileFault> StageFile(std::size_t target);
  // The staged file is written: it takes a replaced file's permission bits and owner (a new
  // one `newMode`) and the time stamp, and is closed.
  [[nodiscard]] std::optional<FileFault> FinishStaged(std::size_t target, platform::UniqueFd fd, mode_t newMode,
                                                      std::optional<time_t> mtime);
  // Every staged file and its name on disk, then the journal marked "staged".
  [[nodiscard]] std::optional<FileFault> FlushStaged();

  [[nodiscard]] std::optional<FileFault> PutInPlace(std::size_t target);
  [[nodiscard]] std::optional<FileFault> EditSettings(std::size_t edit);

  const std::string& Target(std::size_t target) const { return m_journal.records[m_files[target].record].path; }

  // The run succeeded: the kept versions and the journal go. What cannot be removed is traced;
  // the installation itself is complete. Should the renames not reach the disk, the journal
  // stays, so that the next run finishes the run again.
  void Commit();
  // The run failed: everything back as it was. Returns what could not be put back; the
  // journal then stays, so the next run tries again.
  [[nodiscard]] std::vector<FileFault> Rollback();

 private:
  struct PlannedFile {
    std::size_t record = 0;
    bool keepsMode = false;  // a regular file is replaced: its bits and owner stay
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
  };

  CInstallJournal m_journalFile;
  JournalContent m_journal;  // as written to the journal
  std::vector<PlannedFile> m_files;
  std::vector<std::size_t> m_edits;  // record numbers of the settings edits
  std::set<std::filesystem::path> m_plannedFolders;
  CFileSystems m_fileSystems;  // from Begin on
};

}  // namespace refitter
