#pragma once
// The text of a profile (INI) file as an editable document: a pure function of its bytes, so
// that the file layer (platform/profile.h) and the fuzz target share one parser.
//
// Every byte sequence is a document. Lines are "[section]" headers, "key=value" pairs,
// comments (first non-blank character ';') and anything else, which is kept but means nothing.
// Names match without regard to ASCII letter case and surrounding blanks; when a file holds a
// section twice, only the first one is read and written; within a section the first copy of a
// key wins. Edits touch only the lines they concern: every other byte, line ends included,
// comes back out of Serialize() as it went in. A UTF-8 byte-order mark is kept; a UTF-16 LE
// file (with its mark) is edited as UTF-8 and written back as UTF-16 LE.
//
// A value type with no shared state; not synchronised.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class IniDocument {
 public:
  enum class Encoding : uint8_t { kUtf8, kUtf8Bom, kUtf16Le };

  static IniDocument Parse(std::string_view bytes);

  // The value of the key, with surrounding blanks and one pair of surrounding quotes removed;
  // nullopt when the section or the key is missing.
  std::optional<std::string> Lookup(std::string_view section, std::string_view key) const;

  // Replaces the value of the key in place, or adds the key at the end of its section, or the
  // section at the end of the document. False, and no change, when the section, the key or the
  // value could not be read back as written (see IsWritableProfileEntry), or when the document
  // is UTF-16 and one of them is not well-formed UTF-8.
  [[nodiscard]] bool Set(std::string_view section, std::string_view key, std::string_view value);

  // Removes every copy of the key from the section that lookups read.
  void DeleteKey(std::string_view section, std::string_view key);

  // Removes every section of that name with all of its lines.
  void DeleteSection(std::string_view section);

  std::string Serialize() const;

  Encoding TextEncoding() const { return m_encoding; }

 private:
  enum class Kind : uint8_t { kOther, kSection, kKey };
  enum class LineEnd : uint8_t { kNone, kLf, kCrLf };

  struct Line {
    std::string text;  // without its line end
    LineEnd end = LineEnd::kNone;
    Kind kind = Kind::kOther;
    std::string_view Name() const;  // section or key name, trimmed; empty for other lines
    std::size_t nameBegin = 0;
    std::size_t nameSize = 0;
    std::size_t valueBegin = 0;  // key lines: first byte after '=' and the blanks behind it
  };

  static Line ClassifyLine(std::string text, LineEnd end);
  std::size_t FindSection(std::string_view name, std::size_t from = 0) const;
  std::size_t SectionEnd(std::size_t header) const;
  void TerminateLastLine();

  std::vector<Line> m_lines;
  Encoding m_encoding = Encoding::kUtf8;
  LineEnd m_newLineEnd = LineEnd::kLf;  // for added lines: the style of the file's first line end
};

// True when the section, the key and the value fit on one line and would read back unchanged
// as names: no line breaks or NUL anywhere, a non-empty section without ']', a non-empty key
// without '=' that does not start like a header or a comment.
bool IsWritableProfileEntry(std::string_view section, std::string_view key, std::string_view value);

// The leading decimal integer of a profile value: optional sign, then digits; 0 when there are
// no digits; saturated at the limits of int.
int ParseProfileInt(std::string_view value);

}  // namespace platform
