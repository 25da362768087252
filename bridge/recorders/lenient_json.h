#pragma once
// Reading of LAPI answers and pushes. Recorders of that family send slightly broken JSON: a
// comma before a closing brace or bracket, and documents cut short of their last closing
// braces. Both are accepted; nothing else is relaxed (no comments, no single quotes, nothing
// after the value). Bounded in nesting, never throws.

#include <json/value.h>

#include <string_view>

namespace recorders {

// False (and out untouched) when the text is not one JSON value even after the two mends, or
// nests deeper than kMaxJsonNesting.
[[nodiscard]] bool ParseLenientJson(std::string_view text, Json::Value& out);

}  // namespace recorders
