#pragma once
// What a patch run changes in the installation, kept so that a failed run can put it back.
//
// Before a file is replaced, its old version is kept beside it as ".<name>.refitter-undo" (a
// second hard link, so nothing is copied; a copy where the file system refuses links). Files
// and folders the run creates are noted. Commit drops the kept versions; Rollback renames them
// back over the new files and removes what the run created, newest first. Each file is saved
// once per run, so a file written twice still comes back as it was before the run.
//
// Owned by the patch run and used on its thread only.

#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "refitter/file_fault.h"

namespace refitter {

class InstallTransaction {
 public:
  // Call before target is replaced or created. A fault means the old version could not be
  // kept: the caller must not touch target.
  [[nodiscard]] std::optional<FileFault> SaveFile(const std::filesystem::path& target);
  // Call after the run created folder.
  void NoteNewFolder(const std::filesystem::path& folder);

  // The run succeeded: the kept versions go. A version that cannot be removed is traced and
  // left; the installation itself is complete.
  void Commit();
  // The run failed: everything back as it was. Returns what could not be put back.
  [[nodiscard]] std::vector<FileFault> Rollback();

 private:
  struct Change {
    std::filesystem::path path;
    std::optional<std::filesystem::path> kept;  // the old version; none: the run created path
    bool folder = false;
  };

  std::vector<Change> m_changes;
  std::set<std::filesystem::path> m_saved;
};

}  // namespace refitter
