/*
 * Reads the text form of a registry export into a map of keys and answers queries on it.
 * LoadRegistryView reads the bytes and Parse decodes them to UTF-8, joins continued lines and
 * applies each entry in file order, so later entries override or delete earlier ones. Keys are
 * stored under their folded path below the local machine root, with their written spelling kept
 * beside it. Queries normalise and fold their arguments in the same way, which is what makes
 * lookups independent of letter case. String data is held as UTF-16 LE bytes whichever header the
 * file has.
 */
#include "platform/registry_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/text_encoding.h"

namespace platform {
namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
// Written in lower case because it is compared with folded text.
constexpr std::string_view kRoot = "hkey_local_machine";

// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay intact; names that
// differ in the case of other letters remain distinct.
std::string Fold(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Also drops the carriage return that is left when a CRLF file is split at line feeds.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Components joined by single backslashes: empty components (leading, trailing or doubled
// backslashes) name no key, so they are dropped everywhere a path comes in.
std::string NormalKey(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    std::size_t end = path.find('\\');
    std::string_view part = path.substr(0, end);
    if (!part.empty()) {
      if (!out.empty()) out.push_back('\\');
      out.append(part);
    }
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return out;
}

std::string DecodeFile(std::span<const std::byte> file) {
  auto byteAt = [&](std::size_t i) { return std::to_integer<uint8_t>(file[i]); };
  // The order matters: byte-order marks are conclusive and come first, and Latin-1 is the last
  // resort because any byte sequence is valid in it. A single invalid UTF-8 byte makes the whole
  // file count as Latin-1.
  if (file.size() >= 2 && byteAt(0) == 0xFF && byteAt(1) == 0xFE) return Utf16LeToUtf8(file.subspan(2), false);
  std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  if (text.starts_with("\xEF\xBB\xBF")) return std::string(text.substr(3));
  if (IsValidUtf8(text)) return std::string(text);
  return Latin1ToUtf8(text);
}

std::vector<std::byte> ToBytes(std::string_view raw) {
  std::vector<std::byte> out(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) out[i] = static_cast<std::byte>(raw[i]);
  return out;
}

// Adds the two-byte terminator that the registry stores with strings, so "ab" becomes 61 00 62 00
// 00 00, the same bytes that a hex(1) entry would spell out.
std::vector<std::byte> WideString(std::string_view utf8) {
  std::string wide = Utf8ToUtf16Le(utf8);
  wide.append(2, '\0');
  return ToBytes(wide);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "\\" and "\"" are the escapes of the format; the text ends at the closing quote. Returns the
// rest of the line after that quote, or nothing when the quote is missing.
std::optional<std::string_view> ReadQuoted(std::string_view s, std::string& out) {
  // Starts at 1 because the caller has checked that s begins with a quote. A backslash before any
  // other character is kept as it is. The text is appended to out, which may be partly filled when
  // the closing quote is missing.
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return s.substr(i + 1);
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) c = s[++i];
    out.push_back(c);
  }
  return std::nullopt;
}

// Accepts an empty list and a trailing comma: "0a, ff," gives the two bytes 0A FF. A byte written
// with one digit rejects the whole list.
std::optional<std::vector<std::byte>> ReadHexList(std::string_view s) {
  std::vector<std::byte> out;
  while (true) {
    s = TrimLeft(s);
    if (s.empty()) return out;
    if (s.size() < 2) return std::nullopt;
    int hi = HexDigit(s[0]), lo = HexDigit(s[1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::byte>(hi * 16 + lo));
    s = TrimLeft(s.substr(2));
    if (s.empty()) return out;
    if (s.front() != ',') return std::nullopt;
    s.remove_prefix(1);
  }
}

struct ValueLine {
  std::string name;
  std::optional<std::vector<std::byte>> data;  // nothing: delete the value
};

// The line must not be empty. Nothing returned means that the line is malformed, whereas a result
// without data is a valid request to delete. The value's type is not kept, so a dword and four
// bytes of binary data look alike afterwards.
std::optional<ValueLine> ReadValueLine(std::string_view line, bool singleByte) {
  ValueLine v;
  std::string_view rest;
  if (line.front() == '@') {
    // The name stays empty here, and the empty name stands for the key's default value.
    rest = line.substr(1);
  } else {
    auto after = ReadQuoted(line, v.name);
    if (!after) return std::nullopt;
    rest = *after;
  }
  rest = TrimLeft(rest);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = TrimLeft(rest.substr(1));
  if (rest == "-") return v;
  if (rest.starts_with("\"")) {
    std::string text;
    if (!ReadQuoted(rest, text)) return std::nullopt;
    v.data = WideString(text);
    return v;
  }
  // Eight characters are enough to recognise either prefix, and a long hex list is not copied just
  // for that.
  std::string lower = Fold(rest.substr(0, std::min<std::size_t>(rest.size(), 8)));
  if (lower.starts_with("dword:")) {
    std::string_view digits = TrimRight(rest.substr(6));
    // Eight hex digits are the most that fit into 32 bits.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<uint32_t>(d);
    }
    // Stored in little-endian order, as the registry holds it: dword:00000102 becomes 02 01 00 00.
    v.data = std::vector<std::byte>{static_cast<std::byte>(value), static_cast<std::byte>(value >> 8),
                                    static_cast<std::byte>(value >> 16), static_cast<std::byte>(value >> 24)};
    return v;
  }
  if (!lower.starts_with("hex")) return std::nullopt;
  rest.remove_prefix(3);
  unsigned type = 3;  // REG_BINARY
  if (rest.starts_with("(")) {
    std::size_t close = rest.find(')');
    // The digits lie between index 1 and close, so 1 means empty parentheses and 9 means eight
    // digits, the most the type can hold.
    if (close == std::string_view::npos || close == 1 || close > 9) return std::nullopt;
    type = 0;
    for (char c : rest.substr(1, close - 1)) {
      int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      type = type * 16 + static_cast<unsigned>(d);
    }
    rest.remove_prefix(close + 1);
  }
  if (!rest.starts_with(":")) return std::nullopt;
  auto bytes = ReadHexList(rest.substr(1));
  if (!bytes) return std::nullopt;
  // REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ. A REGEDIT4 file lists their text one byte per
  // character, so it is widened to match the other strings: 41,00 becomes 41 00 00 00.
  bool stringType = type == 1 || type == 2 || type == 7;
  if (singleByte && stringType) {
    std::string narrow(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!IsValidUtf8(narrow)) narrow = Latin1ToUtf8(narrow);
    bytes = ToBytes(Utf8ToUtf16Le(narrow));
  }
  v.data = std::move(*bytes);
  return v;
}

// The key path below HKEY_LOCAL_MACHINE, or nothing when the key is in another hive.
std::optional<std::string_view> LocalMachinePath(std::string_view full) {
  if (full.size() < kRoot.size() || Fold(full.substr(0, kRoot.size())) != kRoot) return std::nullopt;
  std::string_view rest = full.substr(kRoot.size());
  // The root must end at a component boundary; otherwise HKEY_LOCAL_MACHINE2 would pass as well.
  if (!rest.empty() && rest.front() != '\\') return std::nullopt;
  return rest;
}

}  // namespace

std::optional<RegistryHive> RegistryHive::Parse(std::span<const std::byte> file) {
  std::string text = DecodeFile(file);
  std::string_view all(text);
  RegistryHive hive;
  // Also records whether the header has been seen: while it is unset, only blank lines may come
  // before one of the two headers.
  std::optional<bool> singleByte;
  Key* current = nullptr;
  std::string logical;
  while (!all.empty()) {
    std::size_t end = all.find('\n');
    std::string_view line = TrimRight(all.substr(0, end));
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    // A trailing backslash continues a long hex list on the next line.
    if (!line.empty() && line.back() == '\\' && !TrimLeft(line).starts_with("[")) {
      logical += TrimLeft(line.substr(0, line.size() - 1));
      // When the file ends on a continued line, what has been gathered so far is still handled as
      // an entry.
      if (!all.empty()) continue;
    } else {
      logical += logical.empty() ? line : TrimLeft(line);
    }
    std::string_view entry = TrimLeft(logical);
    if (!singleByte) {
      if (entry == kHeader5) singleByte = false;
      else if (entry == kHeader4) singleByte = true;
      else if (!entry.empty()) return std::nullopt;
    } else if (entry.starts_with("[")) {
      // Key names may contain a closing bracket, so the last one on the line ends the path.
      std::size_t close = entry.rfind(']');
      std::string_view inner = entry.substr(1, close == std::string_view::npos ? entry.size() - 1 : close - 1);
      bool remove = inner.starts_with("-");
      if (remove) inner.remove_prefix(1);
      auto path = LocalMachinePath(inner);
      // Cleared before the deletion, which may erase the very key it points to. It stays null
      // after a deleted key, a key of another hive or the bare root, so the value lines that
      // follow are skipped.
      current = nullptr;
      std::string key = path ? NormalKey(*path) : std::string();
      if (path && remove) hive.Delete(key);
      else if (!key.empty()) current = &hive.OpenOrCreate(key);
    } else if (current != nullptr && (entry.starts_with("\"") || entry.starts_with("@"))) {
      // A malformed value line is passed over, and the rest of the file still counts.
      if (auto value = ReadValueLine(entry, *singleByte)) {
        std::string name = Fold(value->name);
        if (value->data) current->values[name] = std::move(*value->data);
        else current->values.erase(name);
      }
    }
    logical.clear();
  }
  // No header was found, as in an empty file; a file with a header but no keys gives an empty hive
  // instead.
  if (!singleByte) return std::nullopt;
  return hive;
}

// path is normalised and not empty.
RegistryHive::Key& RegistryHive::OpenOrCreate(std::string_view path) {
  // Parents exist implicitly, as they do in the registry the file was exported from.
  std::size_t pos = 0;
  Key* key = nullptr;
  while (true) {
    std::size_t next = path.find('\\', pos);
    std::string_view prefix = path.substr(0, next);
    // For SOFTWARE\Qen\Zel this visits software, software\qen and software\qen\zel in turn.
    // Existing keys keep their values and the spelling they were first written with.
    auto [it, inserted] = m_keys.try_emplace(Fold(prefix));
    if (inserted) it->second.name = std::string(path.substr(pos, next == std::string_view::npos ? next : next - pos));
    key = &it->second;
    if (next == std::string_view::npos) return *key;
    pos = next + 1;
  }
}

void RegistryHive::Delete(std::string_view path) {
  std::string folded = Fold(path);
  m_keys.erase(folded);
  // The backslash keeps siblings apart: deleting a\b must leave a\bc alone. The key itself is
  // erased separately, since a name such as a\b! sorts between it and its descendants.
  std::string prefix = folded + "\\";
  auto it = m_keys.lower_bound(prefix);
  while (it != m_keys.end() && it->first.starts_with(prefix)) it = m_keys.erase(it);
}

// Parents that were only implied by a longer path count as present; the root itself, an empty
// path, does not.
bool RegistryHive::HasKey(std::string_view key) const { return m_keys.contains(Fold(NormalKey(key))); }

std::optional<std::vector<std::byte>> RegistryHive::Value(std::string_view key, std::string_view name) const {
  auto it = m_keys.find(Fold(NormalKey(key)));
  if (it == m_keys.end()) return std::nullopt;
  auto value = it->second.values.find(Fold(name));
  if (value == it->second.values.end()) return std::nullopt;
  return value->second;
}

std::vector<std::string> RegistryHive::SubKeys(std::string_view key) const {
  std::vector<std::string> names;
  std::string normal = NormalKey(key);
  std::string prefix = normal.empty() ? std::string() : Fold(normal) + "\\";
  for (auto it = m_keys.lower_bound(prefix); it != m_keys.end() && it->first.starts_with(prefix); ++it) {
    // A further backslash after the prefix marks a deeper descendant: below software, software\qen
    // is listed and software\qen\zel is not. An empty key lists the top level.
    if (it->first.find('\\', prefix.size()) == std::string::npos) names.push_back(it->second.name);
  }
  return names;
}

std::optional<RegistryHive> LoadRegistryView(RegistryView view) {
  int fd = ::open(RegistryFile(view).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::byte> bytes;
  std::byte buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    // The size is tested before the block is added, so a file of exactly the limit is accepted and
    // memory use stays bounded even if the file grows while it is read.
    if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxRegistryFileBytes) {
      ::close(fd);
      return std::nullopt;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return RegistryHive::Parse(bytes);
}

// For string values only: the hive keeps no types, so the caller has to know that the data is
// text.
std::string RegistryText(std::span<const std::byte> data) { return Utf16LeToUtf8(data, true); }

}  // namespace platform
