/*
 * Stamps each JSON object with the current time and writes it as one line to standard output and,
 * once OpenLog has succeeded, to the log. The text is built before m_lock is taken, so the lock
 * covers only the output.
 */
#include "tools/zel-station/json_lines.h"

#include <json/writer.h>

#include <chrono>

namespace station {

JsonLines::JsonLines() = default;

JsonLines::~JsonLines() {
  if (m_log != nullptr) std::fclose(m_log);
}

bool JsonLines::OpenLog(const std::filesystem::path& file) {
  std::lock_guard lock(m_lock);
  m_log = std::fopen(file.c_str(), "a");
  return m_log != nullptr;
}

void JsonLines::Write(const Json::Value& object) {
  // Copied because the caller's object is const and ts_ms is added.
  Json::Value line = object;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  line["ts_ms"] = static_cast<Json::Int64>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  Json::StreamWriterBuilder builder;
  // An empty indentation keeps the object on one line.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, line) + "\n";
  // One lock spans both outputs, so they hold the lines in the same order.
  std::lock_guard lock(m_lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (m_log != nullptr) {
    std::fwrite(text.data(), 1, text.size(), m_log);
    std::fflush(m_log);
  }
}

}  // namespace station
