/*
 * Builds text and converts UTF-8 without allocating. The TextBuffer appenders all end in
 * AppendChar, the one place that checks for room, so Truncated covers them all. Utf8ToUtf16 works
 * apart from the buffer and shows a cut only by stopping early.
 */
#include "bridge/support/crash/text.h"

namespace crash {

void TextBuffer::Append(std::string_view text) {
  for (char c : text) AppendChar(c);
}

// A full buffer keeps what it has and drops the character; the flag stays set until Clear.
void TextBuffer::AppendChar(char c) {
  if (m_size == m_storage.size()) {
    m_truncated = true;
    return;
  }
  m_storage[m_size++] = c;
}

void TextBuffer::AppendDecimal(uint64_t value, int minDigits) { AppendDigits(value, 10, minDigits); }

void TextBuffer::AppendHex(uint64_t value, int minDigits) { AppendDigits(value, 16, minDigits); }

// Digits are produced lowest first and then emitted backwards. The do loop makes 0 print as "0",
// and 7 with minDigits 2 becomes "07". The largest 64-bit value has 20 decimal digits, so 24
// places suffice.
void TextBuffer::AppendDigits(uint64_t value, unsigned base, int minDigits) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = "0123456789ABCDEF"[value % base];
    value /= base;
  } while (value != 0 && count < 24);
  for (int pad = count; pad < minDigits && pad < 24; ++pad) AppendChar('0');
  while (count > 0) AppendChar(digits[--count]);
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at the start of `text` (not empty); `length` is the bytes it took.
char32_t DecodeUtf8(std::string_view text, size_t& length) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // A rejected sequence consumes just its first byte, so decoding resumes at the next one and the
  // caller's loop moves on.
  length = 1;
  if (lead < 0x80) return lead;
  size_t size = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    size = 2;
    code = lead & 0x1Fu;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3;
    code = lead & 0x0Fu;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4;
    code = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return kReplacement;
  }
  if (size > text.size()) return kReplacement;
  for (size_t i = 1; i < size; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return kReplacement;
    code = code << 6 | (next & 0x3Fu);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80, and ends up as two
  // replacement characters.
  if (code < minimum || code > 0x10FFFF || surrogate) return kReplacement;
  length = size;
  return code;
}

}  // namespace

size_t Utf8ToUtf16(std::string_view text, std::span<char16_t> out) {
  size_t written = 0;
  while (!text.empty()) {
    size_t length = 0;
    char32_t code = DecodeUtf8(text, length);
    if (code >= 0x10000) {
      if (out.size() - written < 2) break;
      // U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00. The room for both was checked
      // above, so no half pair is written.
      code -= 0x10000;
      out[written++] = static_cast<char16_t>(0xD800 + (code >> 10));
      out[written++] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      if (out.size() == written) break;
      out[written++] = static_cast<char16_t>(code);
    }
    text.remove_prefix(length);
  }
  return written;
}

}  // namespace crash
