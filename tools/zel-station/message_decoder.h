#pragma once
// What the station stand-in makes of a bridge message: one JSON object with "type" and the
// decoded fields. Pure and bounded; a message shorter than its layout decodes as "malformed".

#include <json/value.h>

#include <cstdint>
#include <span>

namespace station {

Json::Value DecodeBridgeMessage(std::span<const uint8_t> message);

}  // namespace station
