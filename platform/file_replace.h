#pragma once
// Writing files so that a crash or a second writer never leaves a torn one.
//
// A replacement is written to a temporary file ".NAME.XXXXXX" beside the file, flushed and
// renamed over it. Writers that share a folder serialise on FolderLock, an exclusive lock on the
// folder itself: it leaves no lock file behind in folders other programs share, and it holds
// across the rename (a lock on the file would guard an inode that is already gone). While it is
// held, a temporary of the file that is still there belongs to a writer that died: the next
// writer removes it.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

// Writes every byte, retrying short writes and interruptions; false (errno set) on failure.
[[nodiscard]] bool WriteAll(int fd, const void* data, std::size_t size);

// Replaces `file` by `bytes` so that a reader opens either the old file or the new one, never a
// part of one: a new file beside it, flushed, renamed over it, then the folder flushed. The new
// file gets `mode`; when `original` describes the file being replaced, its mode and (where the
// caller may) its owner are carried over instead. False (errno set) on failure, leaving the old
// file as it was and nothing else behind.
[[nodiscard]] bool ReplaceFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                                         const struct stat* original = nullptr);

// Like ReplaceFileAtomically, but only when no file of that name exists: false with errno
// EEXIST otherwise, leaving the existing file alone.
[[nodiscard]] bool CreateFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

// The exclusive lock of the writers of one folder, held while the object lives. Blocks until it
// is obtained; Held() is false (errno set) when the folder cannot be opened or locked.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  [[nodiscard]] bool Held() const { return m_held; }
  // The locked folder, for the *at() calls of the holder.
  int Fd() const { return m_fd.Get(); }

 private:
  UniqueFd m_fd;
  bool m_held = false;
};

// Creates a new file from `pattern`, whose last six characters are "XXXXXX" and become the
// name's random part, as mkostemp(pattern, O_CLOEXEC) does, but through open(): a thread
// checker sees the descriptor made and does not take its close for a race with the number's
// earlier owner. An invalid descriptor (errno set) when no name could be made.
UniqueFd CreateUniqueFile(std::string& pattern);

// Removes what interrupted replacements of `file` left behind (".NAME.XXXXXX"); call it only
// while holding the FolderLock of the file's folder. Returns how many were removed.
int RemoveStaleTemporaries(const std::filesystem::path& file);

}  // namespace platform
