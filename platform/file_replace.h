#pragma once
// Writing files so that a crash or a second writer never leaves a torn one.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace platform {

// Writes every byte, retrying short writes and interruptions; false (errno set) on failure.
bool WriteAll(int fd, const void* data, std::size_t size);

// Replaces `file` by `bytes` so that a reader opens either the old file or the new one, never a
// part of one: a new file beside it, flushed, renamed over it, then the folder flushed. The new
// file gets `mode`; when `original` describes the file being replaced, its mode and (where the
// caller may) its owner are carried over instead. False (errno set) on failure, leaving the old
// file as it was and nothing else behind.
bool ReplaceFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                           const struct stat* original = nullptr);

}  // namespace platform
