// Profile documents from any bytes. Input: one byte choosing the edit, three length bytes, the
// section, key and value of the edit, then the file's bytes. Checks what callers rely on: an
// unedited document writes back what it read, and an edit reads back as made.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "platform/ini_document.h"

namespace {

using platform::IniDocument;

void Require(bool condition) {
  if (!condition) std::abort();
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsOther(std::string_view section) {
  section = Trim(section);
  return section.size() == 5 && (section[0] | 0x20) == 'o' && (section[1] | 0x20) == 't' &&
         (section[2] | 0x20) == 'h' && (section[3] | 0x20) == 'e' && (section[4] | 0x20) == 'r';
}

// What a lookup yields for a value written as it stands.
std::string AsRead(std::string_view value) {
  value = Trim(value);
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  IniDocument whole = IniDocument::Parse(input);
  std::string written = whole.Serialize();
  if (whole.TextEncoding() == IniDocument::Encoding::kUtf16Le) {
    // Malformed UTF-16 is repaired once; after that the text is stable.
    Require(IniDocument::Parse(written).Serialize() == written);
  } else {
    Require(written == input);
  }
  if (size < 4) return 0;

  uint8_t op = static_cast<uint8_t>(input[0]) % 3;
  std::size_t lengths[3];
  for (int i = 0; i < 3; ++i) lengths[i] = static_cast<uint8_t>(input[1 + i]) % 32;
  input.remove_prefix(4);
  std::string_view fields[3];
  for (int i = 0; i < 3; ++i) {
    fields[i] = input.substr(0, lengths[i]);
    input.remove_prefix(fields[i].size());
  }
  auto [section, key, value] = fields;

  IniDocument doc = IniDocument::Parse(input);
  bool utf16 = doc.TextEncoding() == IniDocument::Encoding::kUtf16Le;
  std::string before = doc.Serialize();
  std::optional<std::string> other = doc.Lookup("Other", "k");
  switch (op) {
    case 0: {
      bool writable = platform::IsWritableProfileEntry(section, key, value);
      bool done = doc.Set(section, key, value);
      // UTF-16 documents also refuse bytes that are not UTF-8.
      Require(done ? writable : (!writable || utf16));
      if (!done) {
        Require(doc.Serialize() == before);
        break;
      }
      auto read = IniDocument::Parse(doc.Serialize()).Lookup(section, key);
      Require(read == AsRead(value));
      break;
    }
    case 1:
      doc.DeleteKey(section, key);
      Require(!IniDocument::Parse(doc.Serialize()).Lookup(section, key));
      break;
    default:
      doc.DeleteSection(section);
      Require(!IniDocument::Parse(doc.Serialize()).Lookup(section, key));
      break;
  }
  // An edit elsewhere leaves another section's key as it was.
  if (!IsOther(section)) {
    Require(IniDocument::Parse(doc.Serialize()).Lookup("Other", "k") == other);
  }
  (void)platform::ParseProfileInt(value);
  return 0;
}
