#pragma once
// The JSON lines of the control exchange (a request, the head of an answer): written compact
// on one line, read bounded (shallow nesting, never throws).

#include <json/value.h>

#include <string>
#include <string_view>

namespace monitor {

// One line's JSON text, without the line feed.
std::string ControlJsonText(const Json::Value& value);

// False (and `out` untouched) when the text is not one JSON value nesting at most 4 deep.
[[nodiscard]] bool ReadControlJson(std::string_view text, Json::Value& out);

}  // namespace monitor
