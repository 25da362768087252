#pragma once
// The patch program's trace lines: "Refit : " and the text, one line each on the debugger
// output (platform/trace.h). Callable from any thread.

namespace refitter {

[[gnu::format(printf, 1, 2)]] void Trace(const char* format, ...);

}  // namespace refitter
