#pragma once
// CopyFolder: merges the tree under source into the folder to, entries in name order. Each
// file is written under a private name beside its target, flushed and renamed over it, so a
// reader (or a running program) sees the old file or the new one, never a torn one; private
// files an interrupted run left beside a target are removed. A file that existed
// keeps its permission bits (a read-only file stays read-only) and its owner; a new file takes
// the source's permission bits; both take the source's modification time. Every file replaced
// or created and every folder created goes through the transaction first, so a failed run can
// put the installation back.
//
// Symbolic links and special files in source are skipped. Runs on the patch run's thread.

#include <filesystem>
#include <optional>

#include "refitter/file_fault.h"

namespace refitter {

class InstallTransaction;

// Nothing, or the first failure (at whatever depth); the copy stops there. Creating a folder
// that exists already is no failure; a missing source copies nothing.
[[nodiscard]] std::optional<FileFault> CopyFolder(const std::filesystem::path& source, const std::filesystem::path& to,
                                                  InstallTransaction& changes);

}  // namespace refitter
