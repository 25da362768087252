/*
 * Turns the bytes of an INI file into a list of classified lines, answers lookups and edits on
 * that list, and joins it back into bytes. Parse() decodes according to the byte-order mark,
 * splits at '\n' and has ClassifyLine() record where name and value lie in each line. Lookups,
 * changes and deletions find their index range in m_lines through FindSection() and SectionEnd().
 * Changed or added lines pass through ClassifyLine() again, so the recorded offsets fit the text.
 * Inside the document text is handled as UTF-8; UTF-16 exists only at the two ends.
 */
#include "platform/ini_document.h"

#include <algorithm>
#include <climits>

namespace platform {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr char32_t kReplacement = 0xFFFD;

// '\r' counts as a blank because Parse() strips just one before '\n'; others stay in the text but
// not in names or values.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The result views the caller's bytes, which lets ClassifyLine() turn its data() pointer into an
// offset.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool NamesEqual(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many bytes from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool IsBlankLine(std::string_view text) { return Trim(text).empty(); }

// Picks the shortest form for the code point: U+20AC takes three bytes, E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16Le(std::string& out, char32_t cp) {
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  if (cp < 0x10000) {
    unit(cp);
    return;
  }
  // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper ten bits give D83D
  // and lower ten DE00.
  cp -= 0x10000;
  unit(0xD800 + (cp >> 10));
  unit(0xDC00 + (cp & 0x3FF));
}

// Lone surrogates and an odd last byte become U+FFFD.
std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto unitAt = [&bytes](std::size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    uint32_t u = unitAt(i);
    // A high surrogate needs a complete second unit behind it, hence the check up to i + 3 before
    // reading it.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t low = unitAt(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // Skips the low half; the loop's own step skips the high one.
        i += 2;
        continue;
      }
    }
    // After an unpaired high surrogate only that unit is consumed, so the next one is still
    // decoded for itself.
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  if (i < bytes.size()) AppendUtf8(out, kReplacement);
  return out;
}

// Length of the well-formed UTF-8 sequence at text[i] and its code point; 0 when malformed.
std::size_t DecodeUtf8At(std::string_view text, std::size_t i, char32_t& cp) {
  auto byte = [&text](std::size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                       : (lead >> 3) == 0x1E ? 4 : 0;
  // Callers must test the length before using cp, which may be unset or half built when 0 is
  // returned.
  if (length == 0 || i + length > text.size()) return 0;
  static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  cp = lead & kLeadMask[length];
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms: C0 80 has length 2 but decodes to 0, below the 0x80 that two bytes
  // must reach.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  bool valid = cp >= kSmallest[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  return valid ? length : 0;
}

bool IsValidUtf8(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    n = DecodeUtf8At(text, i, cp);
    if (n == 0) return false;
  }
  return true;
}

// Malformed UTF-8 becomes U+FFFD, one per offending byte.
std::string Utf8ToUtf16Le(std::string_view text) {
  std::string out;
  // Two output bytes per input byte are enough: a one-byte sequence gives 2, a four-byte one gives
  // 4, a malformed byte 2.
  out.reserve(text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t length = DecodeUtf8At(text, i, cp);
    AppendUtf16Le(out, length == 0 ? kReplacement : cp);
    // Advancing one byte after an error finds the next good character again: E2 82 41 gives two
    // U+FFFD and then 'A'.
    i += length == 0 ? 1 : length;
  }
  return out;
}

std::string_view LineEndText(uint8_t end) {
  // Indexed by the numeric value of LineEnd, so the order must follow that enum.
  static constexpr std::string_view kTexts[] = {"", "\n", "\r\n"};
  return kTexts[end];
}

}  // namespace

std::string_view IniDocument::Line::Name() const {
  return std::string_view(text).substr(nameBegin, nameSize);
}

// Records offsets rather than views, because moving a Line may move its characters and leave views
// dangling. A line stays kOther unless it proves to be a header or a key.
IniDocument::Line IniDocument::ClassifyLine(std::string text, LineEnd end) {
  Line line{std::move(text), end};
  std::string_view view = line.text;
  std::size_t first = 0;
  while (first < view.size() && IsBlank(view[first])) ++first;
  if (first == view.size() || view[first] == ';') return line;

  auto setName = [&line, view](std::size_t begin, std::size_t stop) {
    std::string_view name = Trim(view.substr(begin, stop - begin));
    // Example: "[ Main ]" gives nameBegin 2 and nameSize 4.
    line.nameBegin = name.empty() ? begin : static_cast<std::size_t>(name.data() - view.data());
    line.nameSize = name.size();
  };
  if (view[first] == '[') {
    // The first ']' closes the name; whatever follows stays in the text but is not interpreted.
    std::size_t close = view.find(']', first + 1);
    if (close == std::string_view::npos) return line;
    line.kind = Kind::kSection;
    setName(first + 1, close);
    return line;
  }
  // Splits at the first '=', so "a=b=c" is key "a" with value "b=c".
  std::size_t equals = view.find('=', first);
  if (equals == std::string_view::npos) return line;
  setName(first, equals);
  if (line.nameSize == 0) return line;
  line.kind = Kind::kKey;
  // In "key = v" the '=' is at 4 and valueBegin becomes 6. With nothing but blanks behind '=' it
  // equals the text's size, which substr() accepts.
  std::size_t value = equals + 1;
  while (value < view.size() && IsBlank(view[value])) ++value;
  line.valueBegin = value;
  return line;
}

IniDocument IniDocument::Parse(std::string_view bytes) {
  IniDocument doc;
  // Must outlive the loop below, since bytes becomes a view of it for UTF-16 input.
  std::string decoded;
  if (bytes.starts_with(kUtf16LeBom)) {
    doc.m_encoding = Encoding::kUtf16Le;
    decoded = Utf16LeToUtf8(bytes.substr(kUtf16LeBom.size()));
    bytes = decoded;
  } else if (bytes.starts_with(kUtf8Bom)) {
    doc.m_encoding = Encoding::kUtf8Bom;
    bytes.remove_prefix(kUtf8Bom.size());
  }

  bool firstEndSeen = false;
  while (!bytes.empty()) {
    std::size_t newline = bytes.find('\n');
    // Reached only when bytes remain after the last '\n'; a file ending in a line end gets no
    // extra empty line.
    if (newline == std::string_view::npos) {
      doc.m_lines.push_back(ClassifyLine(std::string(bytes), LineEnd::kNone));
      break;
    }
    std::string_view text = bytes.substr(0, newline);
    LineEnd end = LineEnd::kLf;
    if (text.ends_with('\r')) {
      text.remove_suffix(1);
      end = LineEnd::kCrLf;
    }
    if (!firstEndSeen) {
      // With no line end in the file, m_newLineEnd keeps its default, kLf.
      doc.m_newLineEnd = end;
      firstEndSeen = true;
    }
    doc.m_lines.push_back(ClassifyLine(std::string(text), end));
    bytes.remove_prefix(newline + 1);
  }
  return doc;
}

// Returns m_lines.size() when nothing matches; callers test for that before using the index.
std::size_t IniDocument::FindSection(std::string_view name, std::size_t from) const {
  name = Trim(name);
  for (std::size_t i = from; i < m_lines.size(); ++i) {
    if (m_lines[i].kind == Kind::kSection && NamesEqual(m_lines[i].Name(), name)) return i;
  }
  return m_lines.size();
}

// Index one past the section's last line: the next header of whatever name, or the end of the
// document.
std::size_t IniDocument::SectionEnd(std::size_t header) const {
  std::size_t i = header + 1;
  while (i < m_lines.size() && m_lines[i].kind != Kind::kSection) ++i;
  return i;
}

std::optional<std::string> IniDocument::Lookup(std::string_view section,
                                               std::string_view key) const {
  key = Trim(key);
  if (key.empty()) return std::nullopt;
  std::size_t header = FindSection(section);
  if (header == m_lines.size()) return std::nullopt;
  std::size_t end = SectionEnd(header);
  for (std::size_t i = header + 1; i < end; ++i) {
    const Line& line = m_lines[i];
    if (line.kind != Kind::kKey || !NamesEqual(line.Name(), key)) continue;
    std::string_view value = Trim(std::string_view(line.text).substr(line.valueBegin));
    // The size check keeps a lone quote from counting as a pair. Trimming came first, so blanks
    // inside the quotes survive.
    if (value.size() >= 2 && value.front() == value.back() &&
        (value.front() == '"' || value.front() == '\'')) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

// Needed before a line is added at the end; otherwise "a=1" without a line end and a new "b=2"
// would be written as "a=1b=2".
void IniDocument::TerminateLastLine() {
  if (!m_lines.empty() && m_lines.back().end == LineEnd::kNone) m_lines.back().end = m_newLineEnd;
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  if (!IsWritableProfileEntry(section, key, value)) return false;
  // A UTF-16 file cannot hold bytes that are not text; they would come back as U+FFFD.
  if (m_encoding == Encoding::kUtf16Le &&
      !(IsValidUtf8(section) && IsValidUtf8(key) && IsValidUtf8(value))) {
    return false;
  }
  section = Trim(section);
  key = Trim(key);
  std::string keyLine = std::string(key) + "=" + std::string(value);

  std::size_t header = FindSection(section);
  if (header == m_lines.size()) {
    TerminateLastLine();
    m_lines.push_back(ClassifyLine("[" + std::string(section) + "]", m_newLineEnd));
    m_lines.push_back(ClassifyLine(std::move(keyLine), m_newLineEnd));
    return true;
  }

  std::size_t end = SectionEnd(header);
  // Starting at the header puts the key directly below it when the section is empty or all blank.
  std::size_t lastContent = header;
  for (std::size_t i = header + 1; i < end; ++i) {
    Line& line = m_lines[i];
    if (line.kind == Kind::kKey && NamesEqual(line.Name(), key)) {
      // Keep the key's own spelling and spacing; only the value changes.
      std::string text = line.text.substr(0, line.valueBegin) + std::string(value);
      // Classified anew because a value starting with blanks moves valueBegin. The old line end is
      // kept, even kNone on the last line.
      line = ClassifyLine(std::move(text), line.end);
      return true;
    }
    // Comments and unrecognised lines count as content too, so a new key goes below them.
    if (!IsBlankLine(line.text)) lastContent = i;
  }
  // After the section's last non-blank line, so that blank lines before the next section stay
  // where they are.
  if (lastContent + 1 == m_lines.size()) TerminateLastLine();
  m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(lastContent + 1),
                 ClassifyLine(std::move(keyLine), m_newLineEnd));
  return true;
}

void IniDocument::DeleteKey(std::string_view section, std::string_view key) {
  key = Trim(key);
  std::size_t header = FindSection(section);
  // Must come before the iterators are formed, as header + 1 would lie past the end for a missing
  // section.
  if (header == m_lines.size() || key.empty()) return;
  auto first = m_lines.begin() + static_cast<std::ptrdiff_t>(header + 1);
  auto last = m_lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd(header));
  m_lines.erase(std::remove_if(first, last,
                               [key](const Line& line) {
                                 return line.kind == Kind::kKey && NamesEqual(line.Name(), key);
                               }),
                last);
}

void IniDocument::DeleteSection(std::string_view section) {
  // After the erase, header is the index of the line that followed the section, so the search
  // resumes there without skipping one.
  for (std::size_t header = FindSection(section); header < m_lines.size();
       header = FindSection(section, header)) {
    m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(header),
                  m_lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd(header)));
  }
}

std::string IniDocument::Serialize() const {
  std::string text;
  std::size_t size = 0;
  // Two bytes cover the longest line end, "\r\n".
  for (const Line& line : m_lines) size += line.text.size() + 2;
  text.reserve(size + kUtf8Bom.size());
  if (m_encoding == Encoding::kUtf8Bom) text.append(kUtf8Bom);
  for (const Line& line : m_lines) {
    text.append(line.text);
    text.append(LineEndText(static_cast<uint8_t>(line.end)));
  }
  if (m_encoding != Encoding::kUtf16Le) return text;
  // The mark is already UTF-16 LE bytes, so it is put in front after the conversion and not passed
  // through it.
  return std::string(kUtf16LeBom) + Utf8ToUtf16Le(text);
}

bool IsWritableProfileEntry(std::string_view section, std::string_view key,
                            std::string_view value) {
  // The explicit length 3 includes the NUL, at which a plain literal would end.
  auto oneLine = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) ==
                                                 std::string_view::npos; };
  // Names are judged as Set() stores them, trimmed; the value is not trimmed, so a '\r' at its end
  // is refused.
  section = Trim(section);
  key = Trim(key);
  // The test for an empty key must precede key.front().
  return oneLine(section) && oneLine(key) && oneLine(value) && !section.empty() &&
         section.find(']') == std::string_view::npos && !key.empty() &&
         key.find('=') == std::string_view::npos && key.front() != '[' && key.front() != ';';
}

int ParseProfileInt(std::string_view value) {
  value = Trim(value);
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  // Accumulate towards the sign so that INT_MIN itself is reachable.
  long long result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') break;
    int digit = c - '0';
    // Clamping at each digit keeps result within int, so result * 10 cannot overflow long long.
    // "99999999999" stops at 2147483647, and "12ab" gives 12.
    result = negative ? std::max<long long>(result * 10 - digit, INT_MIN)
                      : std::min<long long>(result * 10 + digit, INT_MAX);
  }
  return static_cast<int>(result);
}

}  // namespace platform
