#pragma once
// Reads the crash log back for the tests: entries of CR LF lines, each line checked against the
// form it must have, in the order it must come.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crashtest {

struct LogEntry {
  std::string crashTime;  // "YYYY/MM/DD-hh:mm:ss.mmm"
  std::string executable;
  std::string startTime;  // "YYYY/MM/DD-hh:mm:ss"
  std::string module;     // a path, or "Unknown File"
  std::optional<std::string> mapBuilt;
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t address = 0;
  uint32_t parameterCount = 0;
};

// False, with the offending line in `error`, when the text is not a sequence of whole entries.
bool ParseCrashLog(const std::string& text, std::vector<LogEntry>& entries, std::string& error);

}  // namespace crashtest
