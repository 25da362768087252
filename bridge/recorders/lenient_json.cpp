#include "bridge/recorders/lenient_json.h"

#include <string>

#include "bridge/recorders/json_text.h"

namespace recorders {
namespace {

// The closers a text cut short at its end still owes, innermost first; empty when the text is
// balanced, ends inside a string, or owes more than the nesting limit allows.
std::string MissingClosers(std::string_view text) {
  std::string open;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        if (open.size() >= static_cast<size_t>(kMaxJsonNesting)) return {};
        open.push_back(c);
        break;
      case '}':
      case ']':
        // A stray closer is the parser's to refuse; only a missing tail is supplied.
        if (open.empty()) return {};
        open.pop_back();
        break;
      default:
        break;
    }
  }
  if (inString) return {};
  std::string closers;
  for (auto it = open.rbegin(); it != open.rend(); ++it) closers.push_back(*it == '{' ? '}' : ']');
  return closers;
}

}  // namespace

bool ParseLenientJson(std::string_view text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["allowTrailingCommas"] = true;
  builder["rejectDupKeys"] = false;  // plain JSON allows them; recorders are no stricter
  builder["strictRoot"] = false;
  builder["stackLimit"] = kMaxJsonNesting;
  std::string closers = MissingClosers(text);
  std::string mended;
  if (!closers.empty()) {
    mended.reserve(text.size() + closers.size());
    mended.append(text);
    mended.append(closers);
    text = mended;
  }
  return ParseJsonWith(builder, text, out);
}

}  // namespace recorders
