// The patch profile read from any INI bytes. Checks what the run relies on: parallel lists of
// equal length, no list item whose leading key reads "NONE", every value within 259 characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "refitter/patch_profile.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

std::size_t Characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  refitter::ProfileText text(std::string_view(reinterpret_cast<const char*>(data), size));
  refitter::PatchProfile p = refitter::ReadPatchProfile(text);
  Require(p.cmdOrder.size() == p.cmdText.size());
  Require(p.iniPath.size() == p.iniSection.size() && p.iniPath.size() == p.iniKeyName.size() &&
          p.iniPath.size() == p.iniValues.size());
  for (const auto& item : p.folderDest) Require(item != refitter::kNone && Characters(item) <= refitter::kMaxProfileChars);
  for (const auto& item : p.cmdOrder) Require(item != refitter::kNone);
  for (const auto& item : p.iniPath) Require(item != refitter::kNone);
  for (const auto& entry : p.posRun) Require(entry.filePos != refitter::kNone);
  for (std::string_view value : {p.caption, p.path, p.regKey, p.fileName, p.checkVersion, p.zipName})
    Require(Characters(value) <= refitter::kMaxProfileChars);
  return 0;
}
