#pragma once
// The patch container: the program's own file, then a ZIP archive, then a 16-byte trailer of
// 15 zero-padded decimal digits (the archive's offset) and a NUL. ExportDataToExe copies the
// archive out into a file of its own; ExtractZipFile unpacks that file.
//
// Both run on the patch run's worker thread; neither ever holds the archive whole in memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace refitter {

inline constexpr std::size_t kTrailerSize = 16;
inline constexpr std::size_t kExportChunk = 10000;

// The archive offset in a trailer: the atoi rule over its bytes (leading blanks, an optional
// sign, digits up to the first other byte). Pure; a missing offset is 0.
int64_t TrailerOffset(std::span<const std::byte> trailer);

// Copies bytes A .. L-17 of source (A from its trailer) into target. 0 on success, otherwise
// the errno of the failing call; EINVAL when the offset lies beyond the trailer. A trailer
// that gives no offset leaves target empty and counts as success. The target is truncated
// only once this process holds an exclusive lock on it, so a second patch run working on the
// same file fails with EWOULDBLOCK instead of corrupting it.
uint32_t ExportDataToExe(const std::filesystem::path& source, const std::filesystem::path& target);

// Unpacks every entry of the ZIP file under folder, keeping its stored path and replacing
// existing files; stops at the first entry that fails. Entries that would land outside the
// folder (absolute paths, "..", symbolic links) are refused and skipped. 1 when the ZIP file
// exists, else 0.
int ExtractZipFile(const std::filesystem::path& zipPath, const std::filesystem::path& folder);

}  // namespace refitter
