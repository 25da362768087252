#pragma once
// One entry of the monthly crash log "%04d%02d.log": its lines in their fixed order, each cut
// to 299 characters and ended by CR LF, and an empty line closing the entry.
//
// Pure and async-signal-safe: it only writes into the caller's buffer.

#include <cstdint>
#include <string_view>

#include "bridge/support/crash/text.h"
#include "platform/time.h"

namespace crash {

struct CrashLogModule {
  std::string_view path;
  uint64_t start = 0;
  uint64_t end = 0;
  bool hasLastWrite = false;  // its file's status could be read
  platform::SYSTEMTIME lastWrite;
};

struct CrashLogEntry {
  platform::SYSTEMTIME crashTime;
  std::string_view executablePath;
  platform::SYSTEMTIME startTime;
  const CrashLogModule* module = nullptr;  // null when no module holds the exception address
  uint32_t exceptionCode = 0;
  uint32_t exceptionFlags = 0;
  uint64_t exceptionAddress = 0;
  uint32_t numberParameters = 0;
};

inline constexpr size_t kMaxCrashLogLine = 299;

// Appends the entry to `out`; false when it did not fit.
bool FormatCrashLogEntry(const CrashLogEntry& entry, TextBuffer& out);

}  // namespace crash
