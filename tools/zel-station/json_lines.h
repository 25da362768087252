#pragma once
// The stand-in's output: one compact JSON object per line on standard output (and a copy in a
// log file when asked), each written whole and flushed. Any thread may write.

#include <json/value.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace station {

class JsonLines {
 public:
  JsonLines();
  ~JsonLines();
  [[nodiscard]] bool OpenLog(const std::filesystem::path& file);
  void Write(const Json::Value& object);

 private:
  std::mutex m_lock;
  FILE* m_log = nullptr;  // m_lock
};

}  // namespace station
