#pragma once
// Parsing of JSON text that comes from outside (recorders). Bounded in nesting, never throws.

#include <json/reader.h>
#include <json/value.h>

#include <string_view>

namespace recorders {

// Deepest nesting accepted; recorders' documents stay far below it.
inline constexpr int kMaxJsonNesting = 64;

// False (and out untouched) when the text is not one JSON value or nests too deeply.
[[nodiscard]] bool ParseJson(std::string_view text, Json::Value& out);

// The same with the reader settings of `builder`, which sets the nesting limit.
[[nodiscard]] bool ParseJsonWith(const Json::CharReaderBuilder& builder, std::string_view text, Json::Value& out);

// The reply's "result" member when it is a string; empty otherwise.
std::string_view ResultText(const Json::Value& reply);

// A Raysharp reply succeeds when it parses and its "result" string is exactly "success".
bool RaysharpReplySucceeded(std::string_view body);

// Case-insensitive (ASCII) search of a word inside a text.
bool ContainsNoCase(std::string_view text, std::string_view word);

}  // namespace recorders
