/*
 * Builds Windows program images in memory and checks which file version the reader finds in them.
 * VersionBlock nests nodes made by Block into a version resource, and PeImage wraps that in just
 * enough headers and resource directories to be found. The byte helpers below write little-endian
 * values and grow the buffer when needed. One test varies the version data, the other cuts or
 * changes a good image.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_version.h"

namespace {

using Bytes = std::vector<std::byte>;

void Put16(Bytes& b, std::size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = std::byte(v & 0xFF);
  b[at + 1] = std::byte(v >> 8);
}
// The low half goes first, so 0x00004550 is stored as 50 45 00 00.
void Put32(Bytes& b, std::size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
// Rounds up to a multiple of 4: a size of 6 becomes 8, and 8 stays 8.
void Pad4(Bytes& b) { b.resize((b.size() + 3) & ~std::size_t{3}); }
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// Each character becomes two bytes, with two zero bytes at the end, so "1.0" takes 8 bytes. Right
// for ASCII only.
Bytes Wide(std::string_view ascii) {
  Bytes out;
  for (char c : ascii) out.insert(out.end(), {std::byte(c), std::byte{0}});
  out.insert(out.end(), {std::byte{0}, std::byte{0}});
  return out;
}

// One node of a version block: wLength, wValueLength, wType, key, value, children.
Bytes Block(std::string_view key, uint16_t type, const Bytes& value, const std::vector<Bytes>& children) {
  // Leaves room for the three header fields, which are filled in last because the length is known
  // only then.
  Bytes b(6);
  Append(b, Wide(key));
  Pad4(b);
  Append(b, value);
  for (const Bytes& child : children) {
    // Padding goes in front of a child and not behind it, so a block's length does not count the
    // gap after it. Every child starts at a multiple of 4, so padding counted from its own start
    // still fits in the parent.
    Pad4(b);
    Append(b, child);
  }
  Put16(b, 0, static_cast<uint16_t>(b.size()));
  // Text values are counted in characters with the closing zero, binary ones in bytes: "1.0" gives
  // 4, the 52-byte header gives 52.
  Put16(b, 2, static_cast<uint16_t>(type == 1 ? value.size() / 2 : value.size()));
  Put16(b, 4, type);
  return b;
}

struct VersionFields {
  std::string fileVersion = "18.4.1.3";
  uint16_t language = 0x0409, codePage = 0x04B0;
  // Language and code page as eight hex digits: 0x0409 and 0x04B0 give "040904B0". The defaults
  // agree with each other, and some test cases break that on purpose.
  std::string table = "040904B0";
  bool withTranslation = true;
};

Bytes VersionBlock(const VersionFields& fields) {
  Bytes fixed(52);
  Put32(fixed, 0, 0xFEEF04BD);
  Bytes text = Block("FileVersion", 1, Wide(fields.fileVersion), {});
  Bytes other = Block("ProductName", 1, Wide("Zonal Event Link"), {});
  // The product name comes first, so the reader has to step over another entry to reach the file
  // version.
  Bytes strings = Block("StringFileInfo", 1, {}, {Block(fields.table, 1, {}, {other, text})});
  Bytes translation(4);
  Put16(translation, 0, fields.language);
  Put16(translation, 2, fields.codePage);
  std::vector<Bytes> children = {strings};
  if (fields.withTranslation) children.push_back(Block("VarFileInfo", 1, {}, {Block("Translation", 0, translation, {})}));
  return Block("VS_VERSION_INFO", 0, fixed, children);
}

// A PE32 image with one section, .rsrc, holding RT_VERSION / 1 / 0x409.
Bytes PeImage(const Bytes& versionBlock) {
  // The section's address in memory and its place in the file differ on purpose: the data entry's
  // 0x1058 has to be turned into file offset 0x258.
  constexpr uint32_t kRva = 0x1000, kRaw = 0x200;
  // Three directories of 24 bytes, at 0x00, 0x18 and 0x30, and one data entry of 16 bytes at 0x48;
  // the version block follows at 0x58.
  Bytes rsrc(0x58);
  auto directory = [&](std::size_t at, uint32_t id, uint32_t target) {
    Put16(rsrc, at + 14, 1);  // one id entry
    Put32(rsrc, at + 16, id);
    Put32(rsrc, at + 20, target);
  };
  // The high bit says that the target is a further directory, here at 0x18. The third level leaves
  // it out and so points to the data entry at 0x48.
  directory(0x00, 16, 0x80000018);
  directory(0x18, 1, 0x80000030);
  directory(0x30, 0x409, 0x48);
  Put32(rsrc, 0x48, kRva + 0x58);
  Put32(rsrc, 0x4C, static_cast<uint32_t>(versionBlock.size()));
  Append(rsrc, versionBlock);

  Bytes image(kRaw);
  image[0] = std::byte{'M'};
  image[1] = std::byte{'Z'};
  Put32(image, 0x3C, 0x40);
  Put32(image, 0x40, 0x00004550);
  // The file header follows the 4-byte signature at 0x40 and is 20 bytes long.
  const std::size_t coff = 0x44, optional = coff + 20;
  Put16(image, coff, 0x14C);
  Put16(image, coff + 2, 1);
  Put16(image, coff + 16, 224);
  Put16(image, optional, 0x10B);
  Put32(image, optional + 92, 16);
  // Directory entries are 8 bytes each and begin at offset 96, so 16 bytes on is the third one,
  // for resources.
  Put32(image, optional + 96 + 16, kRva);
  Put32(image, optional + 96 + 20, static_cast<uint32_t>(rsrc.size()));
  const std::size_t section = optional + 224;
  const char name[8] = {'.', 'r', 's', 'r', 'c'};
  for (int i = 0; i < 8; ++i) image[section + i] = std::byte(name[i]);
  Put32(image, section + 8, static_cast<uint32_t>(rsrc.size()));
  Put32(image, section + 12, kRva);
  Put32(image, section + 16, static_cast<uint32_t>(rsrc.size()));
  Put32(image, section + 20, kRaw);
  // The headers end below 0x200, so this keeps the section data starting exactly at kRaw.
  image.resize(kRaw);
  Append(image, rsrc);
  return image;
}

TEST(FileVersion, ReadsFileVersionOfTheFirstTranslation) {
  // The translation selects the table: 0x0407 with 0x04E4 asks for "040704E4", which the image
  // lacks, so the result is empty. The lower-case key is still found.
  struct Case {
    const char* what;
    VersionFields fields;
    std::string expected;
  } cases[] = {
      {"usual", {}, "18.4.1.3"},
      {"comma form", {"18, 4, 1, 3", 0x0409, 0x04B0, "040904B0", true}, "18, 4, 1, 3"},
      {"table key in lower case", {"16.11.0.2", 0x0804, 0x04B0, "080404b0", true}, "16.11.0.2"},
      {"translation names another table", {"1.0", 0x0407, 0x04E4, "040904B0", true}, ""},
      {"no translation", {"1.0", 0x0409, 0x04B0, "040904B0", false}, ""},
  };
  for (const Case& c : cases) {
    Bytes image = PeImage(VersionBlock(c.fields));
    EXPECT_EQ(platform::FileVersionFromImage(image), c.expected) << c.what;
  }
}

TEST(FileVersion, DamagedImagesGiveNoVersionAndNeverReadOutside) {
  Bytes image = PeImage(VersionBlock({}));
  // Shows that the whole image is good, so the empty results below come from the damage.
  ASSERT_EQ(platform::FileVersionFromImage(image), "18.4.1.3");
  // Tries every shorter length, from no bytes at all to one byte missing at the end, which cuts
  // into the translation.
  for (std::size_t size = 0; size < image.size(); ++size) {
    Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(platform::FileVersionFromImage(cut), "") << size;
  }
  // Every single byte flipped: whatever comes out, the reader stays inside the image.
  for (std::size_t at = 0; at < image.size(); ++at) {
    Bytes changed = image;
    changed[at] ^= std::byte{0xFF};
    (void)platform::FileVersionFromImage(changed);
  }
  EXPECT_EQ(platform::FileVersionFromImage(Bytes(100, std::byte{0x7F})), "");
}

}  // namespace
