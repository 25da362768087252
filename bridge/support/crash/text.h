#pragma once
// Text built into storage the caller owns, for code that runs inside a signal handler: no
// allocation, no locale, no stdio. What does not fit is cut off and remembered as such.
//
// Thread: used by one thread at a time; the storage belongs to the caller.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace crash {

class TextBuffer {
 public:
  explicit TextBuffer(std::span<char> storage) : m_storage(storage) {}

  void Append(std::string_view text);
  void AppendChar(char c);
  // Decimal, left-padded with zeros to at least minDigits.
  void AppendDecimal(uint64_t value, int minDigits = 1);
  // Upper-case hexadecimal, left-padded with zeros to at least minDigits.
  void AppendHex(uint64_t value, int minDigits = 1);

  std::string_view View() const { return {m_storage.data(), m_size}; }
  bool Truncated() const { return m_truncated; }
  void Clear() {
    m_size = 0;
    m_truncated = false;
  }

 private:
  void AppendDigits(uint64_t value, unsigned base, int minDigits);

  std::span<char> m_storage;
  size_t m_size = 0;
  bool m_truncated = false;
};

// UTF-8 to UTF-16 as the dump stores names; bytes that are not UTF-8 become U+FFFD. Returns the
// code units written; a name that does not fit is cut at a whole character.
size_t Utf8ToUtf16(std::string_view text, std::span<char16_t> out);

}  // namespace crash
