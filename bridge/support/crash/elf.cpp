/*
 * Finds the build id of a loaded module from its image in memory. ReadBuildId copies the ELF
 * header and the program header table, works out the load bias from the first loadable segment,
 * then hands one note segment after another to FindGnuBuildId until one yields an id. Counts and
 * sizes found in the image are checked or capped before they are used, because the copies go into
 * fixed stack buffers.
 */
#include "bridge/support/crash/elf.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace crash {
namespace {

constexpr size_t kElfHeaderSize = 64;
constexpr size_t kProgramHeaderSize = 56;
constexpr size_t kMaxProgramHeaders = 64;
constexpr size_t kMaxNoteBytes = 2048;
constexpr uint32_t kLoadSegment = 1;
constexpr uint32_t kNoteSegment = 4;
constexpr uint32_t kBuildIdNote = 3;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Le64(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

bool ReadOwnMemory(uint64_t address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  // A partial read counts as a failure, so callers do not parse bytes that were not filled in.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

size_t FindGnuBuildId(std::span<const uint8_t> notes, size_t alignment, std::span<uint8_t> out) {
  if (alignment != 4 && alignment != 8) return 0;
  size_t at = 0;
  while (notes.size() - at >= 12) {
    const uint32_t nameSize = Le32(&notes[at]);
    const uint32_t descSize = Le32(&notes[at + 4]);
    const uint32_t type = Le32(&notes[at + 8]);
    const size_t nameAt = at + 12;
    if (nameSize > notes.size() - nameAt) return 0;
    // Padding aligns offsets from the start of the segment, not lengths.
    const size_t descAt = AlignUp(nameAt + nameSize, alignment);
    // The order matters: the subtraction would wrap if descAt lay past the end. With alignment 4,
    // a note at 0 with a 4-byte name and a 20-byte description has descAt 16 and the next note at
    // 36.
    if (descAt > notes.size() || descSize > notes.size() - descAt) return 0;
    // The name size of 4 includes the terminating NUL, which the comparison covers too.
    if (type == kBuildIdNote && nameSize == 4 && std::memcmp(&notes[nameAt], "GNU", 4) == 0) {
      if (descSize == 0 || descSize > out.size()) return 0;
      std::memcpy(out.data(), &notes[descAt], descSize);
      return descSize;
    }
    const size_t next = AlignUp(descAt + descSize, alignment);
    // This also keeps the subtraction in the loop condition from wrapping.
    if (next > notes.size()) return 0;
    at = next;
  }
  return 0;
}

size_t ReadBuildId(uint64_t imageStart, std::span<uint8_t> out) {
  uint8_t header[kElfHeaderSize];
  if (!ReadOwnMemory(imageStart, header, sizeof header)) return 0;
  // The literal is split because E is a hex digit and would otherwise become part of the \x7f
  // escape.
  const bool elf64LittleEndian = std::memcmp(header, "\x7f" "ELF", 4) == 0 && header[4] == 2 && header[5] == 1;
  if (!elf64LittleEndian) return 0;
  const uint64_t tableOffset = Le64(&header[0x20]);
  const size_t entrySize = Le16(&header[0x36]);
  const size_t count = Le16(&header[0x38]);
  if (entrySize != kProgramHeaderSize || count == 0 || count > kMaxProgramHeaders) return 0;

  uint8_t table[kMaxProgramHeaders * kProgramHeaderSize];
  if (!ReadOwnMemory(imageStart + tableOffset, table, count * entrySize)) return 0;

  // The image starts where the first loadable segment's file offset 0 was mapped.
  uint64_t bias = 0;
  bool haveBias = false;
  for (size_t i = 0; i < count && !haveBias; ++i) {
    const uint8_t* entry = &table[i * entrySize];
    if (Le32(entry) != kLoadSegment) continue;
    // The bias is what must be added to a virtual address in the table to get the address in
    // memory. For an image at 0x7000 whose segment has address 0x3000 and file offset 0x1000, it
    // is 0x7000 - 0x2000 = 0x5000.
    bias = imageStart - (Le64(entry + 16) - Le64(entry + 8));
    haveBias = true;
  }
  if (!haveBias) return 0;

  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = &table[i * entrySize];
    if (Le32(entry) != kNoteSegment) continue;
    // A longer segment is cut at 2048 bytes; a note that crosses the cut fails the bounds checks
    // in FindGnuBuildId.
    const size_t size = static_cast<size_t>(std::min<uint64_t>(Le64(entry + 32), kMaxNoteBytes));
    const uint64_t alignment = Le64(entry + 48);
    uint8_t notes[kMaxNoteBytes];
    if (!ReadOwnMemory(bias + Le64(entry + 16), notes, size)) continue;
    const size_t length = FindGnuBuildId(std::span<const uint8_t>(notes, size), alignment == 8 ? 8 : 4, out);
    if (length > 0) return length;
  }
  return 0;
}

}  // namespace crash
