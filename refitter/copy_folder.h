#pragma once
// CopyFolder: merges the tree under source into the folder to. Each file is written under a
// private name beside its target and renamed over it, so a reader (or a running program) sees
// the old file or the new one, never a torn one. A file that existed keeps its permission bits
// (a read-only file stays read-only) and its owner; a new file takes the source's permission
// bits; both take the source's modification time.
//
// Symbolic links and special files in source are skipped. Runs on the patch run's thread.

#include <filesystem>
#include <functional>

namespace refitter {

// Called once, at the deepest level, with the error of the first failure.
using CopyFailureReport = std::function<void(int error)>;

// 0, or the errno of the failure (creating a folder that exists already is no failure).
int CopyFolder(const std::filesystem::path& source, const std::filesystem::path& to, const CopyFailureReport& report);

}  // namespace refitter
