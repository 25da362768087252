/*
 * Finds a named section in the bytes of an ELF file and copies its contents out. LoadResource
 * opens the program, builds the section name and passes the bytes to FindElfSection. That reads
 * the table layout from the file header, then the table of section names, then one section header
 * after another until a name matches. Offsets, sizes and indexes come from the file, so each read
 * yields an optional, and an empty one ends the lookup with nothing.
 */
#include "platform/resources.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_span.h"
#include "platform/mapped_file.h"

namespace platform {
namespace {

constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfClass64 = 2;
constexpr uint8_t kElfDataLe = 1;
// A section of this type takes no room in the file, so its offset and size must not be used to
// fetch bytes.
constexpr uint32_t kShtNobits = 8;
constexpr uint16_t kShnXindex = 0xFFFF;

// The fields of a section header that the lookup needs, read for either class.
struct SectionHeader {
  uint32_t name = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
};

// The count is wider than the 16-bit header field because ReadLayout may replace it with a size
// taken from the first section header.
struct ElfLayout {
  bool is64 = false;
  uint64_t tableOffset = 0;
  uint64_t entrySize = 0;
  uint64_t count = 0;
  uint32_t namesIndex = 0;
};

std::optional<SectionHeader> ReadSectionHeader(ByteSpan image, const ElfLayout& layout, uint64_t index) {
  if (index >= layout.count) return std::nullopt;
  uint64_t at = layout.tableOffset + index * layout.entrySize;
  auto entry = SubSpan(image, at, layout.entrySize);
  if (!entry) return std::nullopt;
  SectionHeader h;
  auto name = ReadLe32(*entry, 0);
  auto type = ReadLe32(*entry, 4);
  if (!name || !type) return std::nullopt;
  h.name = *name;
  h.type = *type;
  // The flags and address before the offset are 8 bytes each here but 4 in the 32-bit form, so the
  // offset sits at 24 instead of 16.
  if (layout.is64) {
    auto offset = ReadLe64(*entry, 24);
    auto size = ReadLe64(*entry, 32);
    auto link = ReadLe32(*entry, 40);
    if (!offset || !size || !link) return std::nullopt;
    h.offset = *offset;
    h.size = *size;
    h.link = *link;
  } else {
    auto offset = ReadLe32(*entry, 16);
    auto size = ReadLe32(*entry, 20);
    auto link = ReadLe32(*entry, 24);
    if (!offset || !size || !link) return std::nullopt;
    h.offset = *offset;
    h.size = *size;
    h.link = *link;
  }
  return h;
}

std::optional<ElfLayout> ReadLayout(ByteSpan image) {
  static constexpr unsigned char kMagic[4] = {0x7F, 'E', 'L', 'F'};
  // 52 bytes is the whole 32-bit header; a 64-bit one has 64, and its later fields are covered by
  // the check on the optionals below.
  if (image.size() < 52 || std::memcmp(image.data(), kMagic, 4) != 0) return std::nullopt;
  auto elfClass = std::to_integer<uint8_t>(image[4]);
  if (std::to_integer<uint8_t>(image[5]) != kElfDataLe) return std::nullopt;
  ElfLayout layout;
  std::optional<uint64_t> tableOffset;
  std::optional<uint16_t> entrySize, count, namesIndex;
  if (elfClass == kElfClass64) {
    layout.is64 = true;
    tableOffset = ReadLe64(image, 0x28);
    entrySize = ReadLe16(image, 0x3A);
    count = ReadLe16(image, 0x3C);
    namesIndex = ReadLe16(image, 0x3E);
  } else if (elfClass == kElfClass32) {
    auto offset32 = ReadLe32(image, 0x20);
    if (offset32) tableOffset = *offset32;
    entrySize = ReadLe16(image, 0x2E);
    count = ReadLe16(image, 0x30);
    namesIndex = ReadLe16(image, 0x32);
  } else {
    return std::nullopt;
  }
  if (!tableOffset || !entrySize || !count || !namesIndex) return std::nullopt;
  // Larger entries are accepted because entrySize is also the stride through the table; smaller
  // ones could not hold a full header.
  if (*entrySize < (layout.is64 ? 64u : 40u)) return std::nullopt;
  layout.tableOffset = *tableOffset;
  layout.entrySize = *entrySize;
  layout.count = *count;
  layout.namesIndex = *namesIndex;
  // Large section counts and name-table indexes live in the first section header.
  if (layout.count == 0 || layout.namesIndex == kShnXindex) {
    // ReadSectionHeader refuses an index at or above the count, so a count of 0 must become 1
    // before entry 0 can be read.
    layout.count = std::max<uint64_t>(layout.count, 1);
    auto first = ReadSectionHeader(image, layout, 0);
    if (!first) return std::nullopt;
    // Tests the raw header field, as layout.count has just been raised: a field of 0 with a first
    // size of 70000 gives 70000 sections.
    if (*count == 0) layout.count = first->size;
    if (layout.namesIndex == kShnXindex) layout.namesIndex = first->link;
  }
  return layout;
}

}  // namespace

std::string ResourceSectionName(std::string_view type, int id) {
  return ".qbres." + std::string(type) + "." + std::to_string(id);
}

// The result points into image and is valid only as long as those bytes are.
std::optional<std::span<const std::byte>> FindElfSection(std::span<const std::byte> image,
                                                         std::string_view name) {
  auto layout = ReadLayout(image);
  if (!layout) return std::nullopt;
  auto names = ReadSectionHeader(image, *layout, layout->namesIndex);
  if (!names) return std::nullopt;
  auto nameTable = SubSpan(image, names->offset, names->size);
  if (!nameTable) return std::nullopt;
  // Entry 0 is reserved by the format and never names a real section.
  for (uint64_t i = 1; i < layout->count; ++i) {
    auto header = ReadSectionHeader(image, *layout, i);
    if (!header) return std::nullopt;
    if (header->name >= nameTable->size()) continue;
    auto rest = nameTable->subspan(header->name);
    // The terminating NUL must fit as well: ".qbres.INI.129" has 14 characters and needs 15 bytes.
    if (rest.size() < name.size() + 1) continue;
    if (std::memcmp(rest.data(), name.data(), name.size()) != 0) continue;
    // Without this, a search for ".qbres.INI.12" would match ".qbres.INI.129".
    if (std::to_integer<char>(rest[name.size()]) != '\0') continue;
    if (header->type == kShtNobits) return std::span<const std::byte>();
    return SubSpan(image, header->offset, header->size);
  }
  return std::nullopt;
}

std::optional<std::vector<std::byte>> LoadResource(const std::filesystem::path& program,
                                                   std::string_view type, int id) {
  MappedFile file;
  if (!file.Open(program)) return std::nullopt;
  auto section = FindElfSection(file.Bytes(), ResourceSectionName(type, id));
  if (!section) return std::nullopt;
  // Copied because the span refers to the bytes of the local file object, which ends with this
  // function.
  return std::vector<std::byte>(section->begin(), section->end());
}

}  // namespace platform
