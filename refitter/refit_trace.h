#pragma once
// The patch program's trace lines: "Refit : " and the text, one line each on the debugger
// output (platform/trace.h). Callable from any thread.

#include <string_view>

namespace refitter {

[[gnu::format(printf, 1, 2)]] void Trace(const char* format, ...);

// A line for whoever started the program, on standard error beside the traces but without
// their tag: "<program name>: <text>".
void Tell(std::string_view programName, std::string_view text);

}  // namespace refitter
