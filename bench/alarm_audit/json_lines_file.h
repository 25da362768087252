#pragma once
// Reads a file of JSON lines, as the station stand-in and the recorder simulators write them,
// one object at a time. Lines are bounded: a longer one, or one that is not a JSON object, is
// counted and skipped.

#include <json/value.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace audit {

struct JsonLinesRead {
  size_t objects = 0;
  size_t skipped = 0;
};

inline constexpr size_t kMaxJsonLine = 64 * 1024;

// Calls `each` for every object of the file in order. False, with the reason in error, when the
// file cannot be read at all.
bool ReadJsonLines(const std::filesystem::path& file, const std::function<void(const Json::Value&)>& each,
                   JsonLinesRead* counts, std::string* error);

}  // namespace audit
