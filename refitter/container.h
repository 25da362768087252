#pragma once
// The patch container: the program's own file, then a ZIP archive, then a 16-byte trailer of
// 15 zero-padded decimal digits (the archive's offset) and a NUL. ExportDataToExe checks the
// container's layout and copies the archive out into a file of its own.
//
// Runs on the patch run's worker thread; never holds the archive whole in memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "refitter/payload_result.h"

namespace refitter {

inline constexpr std::size_t kTrailerSize = 16;
inline constexpr std::size_t kExportChunk = 10000;

// The archive offset of a well-formed trailer: exactly 16 bytes, 15 ASCII digits and a NUL.
// Pure; anything else has no offset.
std::optional<int64_t> TrailerOffset(std::span<const std::byte> trailer);

// Copies bytes A .. L-17 of source (A from its trailer) into target. The container is damaged
// when its trailer is malformed, or A points into the program image (an ELF image is measured
// by its headers), at the trailer or beyond it; then target is not touched. The target is
// truncated only once this process holds an exclusive lock on it, so a second process working
// on the same file fails instead of corrupting it.
[[nodiscard]] PayloadResult ExportDataToExe(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace refitter
