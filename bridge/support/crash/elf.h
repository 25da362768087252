#pragma once
// The GNU build id of a loaded ELF object, read from its image in this process's memory, so a
// dump names the exact build of every module even when the file on disk was replaced since.
// Memory is read with process_vm_readv, which fails instead of faulting when a page is gone.
//
// Async-signal-safe; the parsers are pure and bounded.

#include <cstddef>
#include <cstdint>
#include <span>

namespace crash {

inline constexpr size_t kMaxBuildIdSize = 64;

// Copies the build id of the image that starts at `imageStart` into `out`; returns its length,
// 0 when there is none or it cannot be read.
size_t ReadBuildId(uint64_t imageStart, std::span<uint8_t> out);

// The build id among ELF notes laid out with the given alignment (4 or 8).
size_t FindGnuBuildId(std::span<const uint8_t> notes, size_t alignment, std::span<uint8_t> out);

}  // namespace crash
