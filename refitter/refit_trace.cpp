/*
 * Puts each message together as one string and passes it to the platform's debugger output in a
 * single call.
 */
#include "refitter/refit_trace.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/trace.h"

namespace refitter {

void Trace(const char* format, ...) {
  std::string line = "Refit : ";
  va_list args;
  va_start(args, format);
  // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
  // writing pass.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    std::size_t head = line.size();
    // One character more than the text, for the terminator vsnprintf writes; the last resize drops
    // it.
    line.resize(head + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(line.data() + head, static_cast<std::size_t>(n) + 1, format, args);
    line.resize(head + static_cast<std::size_t>(n));
  }
  va_end(args);
  platform::OutputDebugString(line);
}

}  // namespace refitter

namespace refitter {

void Tell(std::string_view programName, std::string_view text) {
  std::string line(programName);
  line += ": ";
  line += text;
  platform::OutputDebugString(line);
}

}  // namespace refitter
