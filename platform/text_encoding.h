#pragma once
// Conversions between the UTF-16LE of Windows files and the UTF-8 used everywhere here.
// Malformed input never fails: a lone surrogate or a bad sequence becomes U+FFFD.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// UTF-16LE code units (an odd last byte is ignored) to UTF-8, up to the first NUL unit when
// stopAtNul is set.
std::string Utf16LeToUtf8(std::span<const std::byte> bytes, bool stopAtNul);

// UTF-8 to UTF-16LE bytes, without a terminator.
std::string Utf8ToUtf16Le(std::string_view text);

bool IsValidUtf8(std::string_view text);

// Single-byte text in the Latin-1 code page to UTF-8.
std::string Latin1ToUtf8(std::string_view text);

// The longest prefix of text with at most maxChars code points, never splitting one.
std::string_view Utf8Prefix(std::string_view text, std::size_t maxChars);

// The longest prefix of text with at most maxBytes bytes, never splitting a code point (a byte
// that is not UTF-8 counts as one character).
std::string_view Utf8BytePrefix(std::string_view text, std::size_t maxBytes);

}  // namespace platform
