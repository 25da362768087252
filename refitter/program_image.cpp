#include "refitter/program_image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace refitter {
namespace {

constexpr uint32_t kSectionWithoutContents = 8;  // SHT_NOBITS

uint64_t Le(std::span<const std::byte> bytes, std::size_t at, std::size_t size) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::to_integer<uint64_t>(bytes[at + i]) << (8 * i);
  return value;
}

// Field offsets and sizes of the two ELF classes.
struct ElfClass {
  std::size_t word;  // size of an offset field
  std::size_t phoff, shoff, ehsize, phentsize, phnum, shentsize, shnum;
  std::size_t shType, shOffset, shSize, shEntryMin;
  std::size_t phOffset, phFilesz, phEntryMin;
};
constexpr ElfClass kElf32{4, 28, 32, 40, 42, 44, 46, 48, 4, 16, 20, 40, 4, 16, 32};
constexpr ElfClass kElf64{8, 32, 40, 52, 54, 56, 58, 60, 4, 24, 32, 64, 8, 32, 56};

// The end of a table of count entries of entrySize bytes at offset; each entry's own
// [offset field, size field] extends it further.
std::optional<uint64_t> TableEnd(const ReadAt& readAt, uint64_t offset, uint64_t count, uint64_t entrySize,
                                 std::size_t word, std::size_t offsetField, std::size_t sizeField,
                                 std::optional<std::size_t> typeField) {
  if (count == 0) return 0;
  if (count > kMaxElfTableEntries) return std::nullopt;
  uint64_t bytes = count * entrySize;
  if (offset > UINT64_MAX - bytes) return std::nullopt;
  uint64_t end = offset + bytes;
  // Read entry by entry, after its last byte: headers may name a table of gigabytes, which
  // must cost the file's bytes, never that much memory.
  std::array<std::byte, 1> last{};
  if (!readAt(end - 1, last)) return std::nullopt;
  std::vector<std::byte> entry(entrySize);
  for (uint64_t i = 0; i < count; ++i) {
    if (!readAt(offset + i * entrySize, entry)) return std::nullopt;
    if (typeField && Le(entry, *typeField, 4) == kSectionWithoutContents) continue;
    uint64_t start = Le(entry, offsetField, word);
    uint64_t size = Le(entry, sizeField, word);
    if (start > UINT64_MAX - size) return std::nullopt;
    end = std::max(end, start + size);
  }
  return end;
}

}  // namespace

std::optional<uint64_t> ElfImageEnd(const ReadAt& readAt) {
  std::array<std::byte, 64> header{};
  if (!readAt(0, std::span(header).first(52))) return std::nullopt;
  if (std::memcmp(header.data(), "\x7f" "ELF", 4) != 0 || std::to_integer<int>(header[5]) != 1) return std::nullopt;
  const int elfClass = std::to_integer<int>(header[4]);
  if (elfClass != 1 && elfClass != 2) return std::nullopt;
  const ElfClass& c = elfClass == 2 ? kElf64 : kElf32;
  if (elfClass == 2 && !readAt(0, header)) return std::nullopt;

  uint64_t end = Le(header, c.ehsize, 2);
  const uint64_t phentsize = Le(header, c.phentsize, 2);
  const uint64_t shentsize = Le(header, c.shentsize, 2);
  const uint64_t phnum = Le(header, c.phnum, 2);
  const uint64_t shnum = Le(header, c.shnum, 2);
  if ((phnum != 0 && phentsize < c.phEntryMin) || (shnum != 0 && shentsize < c.shEntryMin)) return std::nullopt;

  auto segments = TableEnd(readAt, Le(header, c.phoff, c.word), phnum, phentsize, c.word, c.phOffset, c.phFilesz,
                           std::nullopt);
  auto sections = TableEnd(readAt, Le(header, c.shoff, c.word), shnum, shentsize, c.word, c.shOffset, c.shSize,
                           c.shType);
  if (!segments || !sections) return std::nullopt;
  return std::max({end, *segments, *sections});
}

}  // namespace refitter
