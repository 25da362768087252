/*
 * Finds the file version text inside a program image without running it. The first byte selects
 * the path: an ELF image is searched for a text section of key lines, and other images are read as
 * PE. There the section table leads to the resource directory, three directory levels lead to the
 * version resource, and that resource is a tree of nested blocks searched by key. Offsets come
 * from the image itself, so reads go through helpers with an optional result, and a missing piece
 * ends the search with an empty text. Blocks and spans are views into the image, which must
 * outlive them; the text returned is a separate string.
 */
#include "platform/file_version.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/byte_span.h"
#include "platform/mapped_file.h"
#include "platform/resources.h"
#include "platform/text_encoding.h"

namespace platform {
namespace {

constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kVsVersionInfoId = 1;
constexpr int kMaxResourceDepth = 3;
constexpr int kMaxBlockDepth = 4;

// ---- PE image: the version resource's bytes -------------------------------------------------

struct PeSection {
  uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

struct PeImage {
  ByteSpan bytes;
  // ReadPe returns no image without this table, so AtRva dereferences it unchecked.
  std::optional<ByteSpan> sectionTable;
  uint16_t sectionCount = 0;

  // File bytes at an RVA, bounded by the section that holds it.
  std::optional<ByteSpan> AtRva(uint64_t rva, uint64_t size) const {
    for (uint16_t i = 0; i < sectionCount; ++i) {
      uint64_t at = uint64_t{i} * 40;
      auto va = ReadLe32(*sectionTable, at + 12), vsize = ReadLe32(*sectionTable, at + 8);
      auto rawSize = ReadLe32(*sectionTable, at + 16), raw = ReadLe32(*sectionTable, at + 20);
      if (!va || !vsize || !rawSize || !raw) return std::nullopt;
      // The two sizes may differ: the file part is padded for alignment, while the memory part may
      // run on past it.
      uint64_t extent = std::max(*vsize, *rawSize);
      if (rva < *va || rva - *va >= extent) continue;
      uint64_t delta = rva - *va;
      // Memory beyond the raw size has no bytes in the file. With a raw size of 0x200, a delta of
      // 0x1F0 and a size of 0x20 reach 0x210 and are refused.
      if (delta + size > *rawSize) return std::nullopt;
      return SubSpan(bytes, uint64_t{*raw} + delta, size);
    }
    return std::nullopt;
  }
};

std::optional<PeImage> ReadPe(ByteSpan image) {
  if (image.size() < 0x40 || std::to_integer<char>(image[0]) != 'M' || std::to_integer<char>(image[1]) != 'Z')
    return std::nullopt;
  auto peOffset = ReadLe32(image, 0x3C);
  if (!peOffset) return std::nullopt;
  auto signature = ReadLe32(image, *peOffset);
  if (!signature || *signature != 0x00004550) return std::nullopt;  // "PE\0\0"
  // Widened to 64 bits before adding, so an offset close to 4 GiB cannot wrap round to the start
  // of the image.
  uint64_t coff = uint64_t{*peOffset} + 4;
  auto sections = ReadLe16(image, coff + 2);
  auto optionalSize = ReadLe16(image, coff + 16);
  if (!sections || !optionalSize) return std::nullopt;
  PeImage pe;
  pe.bytes = image;
  pe.sectionCount = *sections;
  // The table follows the 20-byte COFF header and the optional header, whose size varies; each
  // section entry takes 40 bytes.
  pe.sectionTable = SubSpan(image, coff + 20 + *optionalSize, uint64_t{*sections} * 40);
  if (!pe.sectionTable) return std::nullopt;
  return pe;
}

// Call it only after ReadPe has accepted the image: the offset at 0x3C is dereferenced unchecked.
// The 24 skips the 4-byte signature and the 20-byte COFF header.
std::optional<uint64_t> ResourceDirectoryRva(ByteSpan image) {
  auto peOffset = ReadLe32(image, 0x3C);
  uint64_t optional = uint64_t{*peOffset} + 24;
  auto magic = ReadLe16(image, optional);
  if (!magic) return std::nullopt;
  uint64_t countAt, dirs;
  // 0x10B marks a 32-bit image and 0x20B a 64-bit one, whose wider fields push the directories 16
  // bytes further on.
  if (*magic == 0x10B) {
    countAt = optional + 92, dirs = optional + 96;
  } else if (*magic == 0x20B) {
    countAt = optional + 108, dirs = optional + 112;
  } else {
    return std::nullopt;
  }
  auto count = ReadLe32(image, countAt);
  // The resource directory has index 2, so at least three entries must be present.
  if (!count || *count < 3) return std::nullopt;
  auto rva = ReadLe32(image, dirs + 2 * 8);
  if (!rva || *rva == 0) return std::nullopt;
  return *rva;
}

// The OffsetToData field of the entry with the wanted id, or of the first entry when no id
// is wanted.
std::optional<uint32_t> FindResourceEntry(ByteSpan rsrc, uint64_t dirOffset, std::optional<uint32_t> id) {
  auto named = ReadLe16(rsrc, dirOffset + 12), ids = ReadLe16(rsrc, dirOffset + 14);
  if (!named || !ids) return std::nullopt;
  uint64_t total = uint64_t{*named} + *ids;
  for (uint64_t i = 0; i < total; ++i) {
    // Entries of 8 bytes follow the 16-byte directory header, the named ones before those with
    // ids; entry 1 has its name at 24 and its data at 28.
    auto name = ReadLe32(rsrc, dirOffset + 16 + i * 8), data = ReadLe32(rsrc, dirOffset + 20 + i * 8);
    if (!name || !data) return std::nullopt;
    // A set top bit means that the field points to a name string, so it cannot match a numeric id.
    if (!id || (!(*name & 0x80000000u) && *name == *id)) return *data;
  }
  return std::nullopt;
}

std::optional<ByteSpan> VersionResource(ByteSpan image) {
  auto pe = ReadPe(image);
  if (!pe) return std::nullopt;
  auto rva = ResourceDirectoryRva(image);
  if (!rva) return std::nullopt;
  // The section holding the directory bounds every offset inside it.
  std::optional<ByteSpan> rsrc;
  for (uint16_t i = 0; i < pe->sectionCount && !rsrc; ++i) {
    uint64_t at = uint64_t{i} * 40;
    auto va = ReadLe32(*pe->sectionTable, at + 12), rawSize = ReadLe32(*pe->sectionTable, at + 16);
    auto raw = ReadLe32(*pe->sectionTable, at + 20);
    if (!va || !rawSize || !raw) return std::nullopt;
    // The span starts at the directory, not at the section, because offsets within the resource
    // tree count from there.
    if (*rva >= *va && *rva - *va < *rawSize) rsrc = SubSpan(image, uint64_t{*raw} + (*rva - *va), *rawSize - (*rva - *va));
  }
  if (!rsrc) return std::nullopt;
  // Type RT_VERSION, then VS_VERSION_INFO (or the first name), then the first language.
  std::optional<uint32_t> wanted[kMaxResourceDepth] = {kRtVersion, kVsVersionInfoId, std::nullopt};
  uint64_t dir = 0;
  for (int level = 0; level < kMaxResourceDepth; ++level) {
    auto entry = FindResourceEntry(*rsrc, dir, wanted[level]);
    if (!entry && level == 1) entry = FindResourceEntry(*rsrc, dir, std::nullopt);
    if (!entry) return std::nullopt;
    bool isDirectory = (*entry & 0x80000000u) != 0;
    // The top bit marks a subdirectory. Levels 0 and 1 must lead to one and level 2 to a data
    // entry; anything else is refused.
    if ((level < kMaxResourceDepth - 1) != isDirectory) return std::nullopt;
    dir = *entry & 0x7FFFFFFFu;
  }
  auto dataRva = ReadLe32(*rsrc, dir), dataSize = ReadLe32(*rsrc, dir + 4);
  if (!dataRva || !dataSize) return std::nullopt;
  // Unlike the offsets in the tree, the data entry holds an RVA, which has to go through the
  // section table again.
  return pe->AtRva(*dataRva, *dataSize);
}

// ---- The version block tree --------------------------------------------------------------

struct Block {
  std::string key;
  uint16_t type = 0;
  ByteSpan value;     // bytes of the value
  ByteSpan children;  // bytes of the child blocks
};

uint64_t Align4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// The block at the start of bytes and its total aligned length.
std::optional<std::pair<Block, uint64_t>> ReadBlock(ByteSpan bytes) {
  auto length = ReadLe16(bytes, 0), valueLength = ReadLe16(bytes, 2), type = ReadLe16(bytes, 4);
  // The minimum of 6 covers the three header words and also guarantees that FindChild moves
  // forward with each block.
  if (!length || !valueLength || !type || *length < 6 || *length > bytes.size()) return std::nullopt;
  ByteSpan block = bytes.first(*length);
  uint64_t at = 6;
  while (true) {
    auto unit = ReadLe16(block, at);
    if (!unit) return std::nullopt;
    at += 2;
    if (*unit == 0) break;
  }
  Block b;
  b.type = *type;
  b.key = Utf16LeToUtf8(block.subspan(6, at - 6), true);
  // Padding follows the key's zero unit: "FileVersion" takes 24 bytes with it, so the key ends at
  // 30 and the value starts at 32.
  at = Align4(at);
  // Type 1 is text, whose length counts UTF-16 units; otherwise it counts bytes. The result is
  // then cut to what the block still holds.
  uint64_t valueBytes = *type == 1 ? uint64_t{*valueLength} * 2 : *valueLength;
  if (at > block.size()) at = block.size();
  valueBytes = std::min<uint64_t>(valueBytes, block.size() - at);
  b.value = block.subspan(at, valueBytes);
  at = std::min<uint64_t>(Align4(at + valueBytes), block.size());
  b.children = block.subspan(at);
  return std::pair{b, Align4(*length)};
}

bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<Block> FindChild(ByteSpan children, std::string_view key) {
  while (!children.empty()) {
    auto block = ReadBlock(children);
    // A damaged block ends the search, since its length is needed to find the next one.
    if (!block) return std::nullopt;
    if (EqualsFolded(block->first.key, key)) return block->first;
    // The aligned length may exceed what is left, because the last block need not be padded.
    if (block->second >= children.size()) return std::nullopt;
    children = children.subspan(block->second);
  }
  return std::nullopt;
}

// VerQueryValue over a path of block keys below the root.
std::optional<Block> Query(const Block& root, std::initializer_list<std::string_view> path) {
  Block current = root;
  int depth = 0;
  for (std::string_view key : path) {
    if (++depth > kMaxBlockDepth) return std::nullopt;
    auto child = FindChild(current.children, key);
    if (!child) return std::nullopt;
    current = *child;
  }
  return current;
}

std::string PeFileVersion(ByteSpan image) {
  auto resource = VersionResource(image);
  if (!resource) return {};
  auto root = ReadBlock(*resource);
  if (!root) return {};
  auto translation = Query(root->first, {"VarFileInfo", "Translation"});
  if (!translation) return {};
  auto language = ReadLe16(translation->value, 0), codePage = ReadLe16(translation->value, 2);
  if (!language || !codePage) return {};
  // Eight hexadecimal digits and the terminator: language 0x0409 with code page 0x04B0 gives
  // "040904B0", the key of the string table.
  char table[9];
  std::snprintf(table, sizeof(table), "%04X%04X", *language, *codePage);
  auto text = Query(root->first, {"StringFileInfo", table, "FileVersion"});
  if (!text) return {};
  return Utf16LeToUtf8(text->value, true);
}

// ---- Our own ELF programs ------------------------------------------------------------------

std::string ElfFileVersion(ByteSpan image) {
  auto section = FindElfSection(image, ResourceSectionName("VERSION", 1));
  if (!section) return {};
  std::string_view text(reinterpret_cast<const char*>(section->data()), section->size());
  text = text.substr(0, text.find('\0'));
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; the rest then becomes empty and the loop ends after this
    // line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    constexpr std::string_view kKey = "FileVersion=";
    if (line.starts_with(kKey)) return std::string(line.substr(kKey.size()));
  }
  return {};
}

}  // namespace

std::string FileVersionFromImage(std::span<const std::byte> image) {
  if (image.size() >= 4 && std::to_integer<char>(image[0]) == 0x7F) return ElfFileVersion(image);
  return PeFileVersion(image);
}

std::string FileVersionText(const std::filesystem::path& program) {
  MappedFile file;
  if (!file.Open(program)) return {};
  return FileVersionFromImage(file.Bytes());
}

}  // namespace platform
