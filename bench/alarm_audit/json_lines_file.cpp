/*
 * Streams a file of JSON lines to a callback without ever holding more than one bounded line in
 * memory. Fixed-size chunks are joined into a line until a line feed arrives, then the line is
 * parsed, handed over or counted as skipped, and the buffer starts afresh. Callbacks run inside
 * the call, in file order.
 */
#include "bench/alarm_audit/json_lines_file.h"

#include <json/reader.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace audit {

bool ReadJsonLines(const std::filesystem::path& file, const std::function<void(const Json::Value&)>& each,
                   JsonLinesRead* counts, std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "re"), &std::fclose);
  if (!in) {
    if (error) *error = "cannot read " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  Json::CharReaderBuilder builder;
  // Nesting deeper than this makes JsonCpp throw instead of returning false; the catch below turns
  // that into one skipped line.
  builder["stackLimit"] = 32;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  JsonLinesRead read;
  std::string line;
  bool overlong = false;
  auto finish = [&] {
    if (line.empty() && !overlong) return;
    Json::Value value;
    bool parsed = false;
    if (!overlong) {
      try {
        parsed = reader->parse(line.data(), line.data() + line.size(), &value, nullptr) && value.isObject();
      } catch (const std::exception&) {
        parsed = false;
      }
    }
    if (parsed) {
      ++read.objects;
      each(value);
    } else {
      ++read.skipped;
    }
    line.clear();
    overlong = false;
  };
  char chunk[8192];
  while (std::fgets(chunk, sizeof(chunk), in.get()) != nullptr) {
    size_t length = std::strlen(chunk);
    const bool ends = length > 0 && chunk[length - 1] == '\n';
    if (ends) --length;
    if (!overlong) {
      // Once too long, the rest of the line is read but dropped up to its line feed, so it counts
      // as one skip.
      if (line.size() + length > kMaxJsonLine) {
        overlong = true;
        line.clear();
      } else {
        line.append(chunk, length);
      }
    }
    if (ends) finish();
  }
  finish();  // a last line without its line feed
  if (counts) *counts = read;
  return true;
}

}  // namespace audit
