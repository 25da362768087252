#pragma once
// Where a program's own image ends inside its file, so that a container's archive offset can be
// checked against it: the furthest byte of the ELF header, its program and section header
// tables and every section and segment with contents in the file.
//
// Pure and bounded: reads go through readAt, never beyond what the headers name, and a table
// of more than kMaxElfTableEntries entries is refused.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace refitter {

inline constexpr uint64_t kMaxElfTableEntries = 65535;

// Fills the span from the given file offset; false when that many bytes are not there.
using ReadAt = std::function<bool(uint64_t offset, std::span<std::byte> into)>;

// Nothing when the bytes are no little-endian ELF file (32- or 64-bit) or its headers do not
// hold together.
std::optional<uint64_t> ElfImageEnd(const ReadAt& readAt);

}  // namespace refitter
