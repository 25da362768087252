/*
 * Turns JSON values into compact text and back with JsonCpp, reporting text it cannot read as
 * false instead of an exception.
 */
#include "bridge/monitor/control_json.h"

#include <json/json.h>

#include <exception>
#include <memory>

namespace monitor {

std::string ControlJsonText(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  // An empty indentation keeps the writer from breaking lines, so one value stays one line.
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

bool ReadControlJson(std::string_view text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 4;
  builder["collectComments"] = false;
  // The reader throws past its nesting limit.
  try {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return false;
    out = std::move(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace monitor
