#pragma once
// The debugger-output sink: every trace line goes to standard error in one write, so lines
// from different threads and processes never interleave.

#include <string_view>

namespace platform {

// Writes the text as it stands; a line feed is added when the text does not end with one.
void OutputDebugString(std::string_view text);

// printf-style convenience over OutputDebugString.
[[gnu::format(printf, 1, 2)]] void TraceF(const char* format, ...);

}  // namespace platform
