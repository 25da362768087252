#pragma once
// Profile strings: INI files with the semantics of GetPrivateProfileString,
// GetPrivateProfileInt and WritePrivateProfileString.
//
// Sections and keys match without regard to ASCII letter case; values lose surrounding blanks
// and one pair of surrounding quotes; lines starting with ';' are comments. A write creates the
// file, the section and the key as needed and keeps every other line of the file as it stands.
// A write replaces the file atomically (new file, then rename) while holding an exclusive lock,
// so readers never see a torn file and two writers — in one process or in several — lose no
// key. Readers take no lock. Text is UTF-8 (with or without a byte-order mark); a UTF-16 LE
// file with its mark is read and written back as UTF-16 LE. Line ends stay as the file has
// them. Files larger than kMaxProfileBytes read as missing and are not written.
//
// Beyond Windows: a write fails when the section, key or value would not fit on one line (a
// line break in a value would otherwise add keys of its own) or, in a UTF-16 file, is not
// well-formed UTF-8. A new file gets mode 0644 and LF line ends; a rewrite keeps the mode and,
// where the caller may, the owner. A symbolic link in place of the file is replaced, never
// written through. As on Windows, a write into a missing folder fails. A failed write leaves
// errno saying why (EINVAL for an entry that cannot be written, EFBIG for a file too large).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::size_t kMaxProfileBytes = 4 * 1024 * 1024;

// The value, or def when the file, the section or the key is missing.
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view def, const std::filesystem::path& file);

// The leading decimal integer of the value (optional sign; 0 when it has no digits), or def
// when the key is missing.
int GetPrivateProfileInt(std::string_view section, std::string_view key, int def,
                         const std::filesystem::path& file);

// Writes key = value. No value deletes the key; no key deletes the whole section.
[[nodiscard]] bool WritePrivateProfileString(std::string_view section, std::optional<std::string_view> key,
                               std::optional<std::string_view> value,
                               const std::filesystem::path& file);

}  // namespace platform
