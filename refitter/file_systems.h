#pragma once
// The file systems a run writes to, each held by an open folder on it. A run flushes each of
// them once (syncfs) where it would otherwise flush every file and folder one by one: a flush
// makes the disk empty its cache, and one per file made a patch of many small files several
// times slower than copying them. The folder is opened before the run writes there, because a
// flush reports the write errors its file system met since the folder was opened.
//
// Owned by one user on one thread.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "platform/unique_fd.h"
#include "refitter/file_fault.h"

namespace refitter {

class CFileSystems {
 public:
  // Holds the folder's file system unless one of its folders is held already; a folder that
  // does not exist is left out.
  void Add(const std::filesystem::path& folder);
  // Everything written to the held file systems on disk. The first that could not be flushed.
  [[nodiscard]] std::optional<FileFault> Sync() const;

 private:
  struct Held {
    dev_t device = 0;
    std::filesystem::path folder;
    platform::UniqueFd fd;
  };
  std::vector<Held> m_held;
  std::set<std::filesystem::path> m_seen;  // folders added, so each is looked at once
};

}  // namespace refitter
