#pragma once
// HKEY_LOCAL_MACHINE, read-only, from registry-export (.reg) files: one file per view
// (platform/folders.h RegistryFile), written by a product installer or a test.
//
// Both forms of the export format are read:
//   "Windows Registry Editor Version 5.00"  UTF-16LE with a byte-order mark (UTF-8 also taken)
//   "REGEDIT4"                              single-byte text: UTF-8 when it is valid UTF-8,
//                                           otherwise Latin-1
// Keys outside HKEY_LOCAL_MACHINE are ignored. Key and value names match without regard to
// ASCII letter case. Values keep the bytes Windows would return: a string value is UTF-16LE
// with its terminating NUL, dword:XXXXXXXX four little-endian bytes, hex(N): the bytes given
// (in a REGEDIT4 file the string types 1, 2 and 7 are single-byte and are widened). "[-key]"
// and "name"=- delete, as on import. Sub-keys enumerate in case-insensitive name order, as
// the registry returns them.
//
// A hive is an immutable value after parsing; any thread may read it.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"

namespace platform {

inline constexpr std::size_t kMaxRegistryFileBytes = 64 * 1024 * 1024;

class RegistryHive {
 public:
  // Pure and bounded: nothing when the text does not start with one of the two headers.
  static std::optional<RegistryHive> Parse(std::span<const std::byte> file);

  // Key paths are relative to HKEY_LOCAL_MACHINE, separated by backslashes; empty components
  // (leading, trailing or doubled backslashes) are ignored, in the file and in lookups alike.
  bool HasKey(std::string_view key) const;
  // The raw data of a value ("" is the default value); nothing when the key or value is missing.
  std::optional<std::vector<std::byte>> Value(std::string_view key, std::string_view name) const;
  // Names of the direct sub-keys, as the file spells them.
  std::vector<std::string> SubKeys(std::string_view key) const;

 private:
  struct Key {
    std::string name;                                       // last component as spelled
    std::map<std::string, std::vector<std::byte>> values;  // by folded value name
  };

  Key& OpenOrCreate(std::string_view path);
  void Delete(std::string_view path);

  std::map<std::string, Key> m_keys;  // by folded full path
};

// The view's file read and parsed; nothing when the file is missing, unreadable, larger than
// kMaxRegistryFileBytes or not an export file.
std::optional<RegistryHive> LoadRegistryView(RegistryView view);

// Registry string data as UTF-8: UTF-16LE up to the first NUL unit (or the end of the data).
std::string RegistryText(std::span<const std::byte> data);

}  // namespace platform
