#pragma once
// The debugger-output sink: every trace line goes to standard error in one write, so lines
// from different threads and processes never interleave.
//
// When standard error is the journal's stream (systemd sets JOURNAL_STREAM to the device and
// inode of the stream it hands the service), each line starts with its priority in the form
// "<N>" (sd-daemon(3)), so the journal files it under that priority and strips the prefix.
// Elsewhere the lines go out as they stand.

#include <string_view>

namespace platform {

// syslog priorities, as the journal reads them.
enum class TraceLevel { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

// Writes the text as it stands; a line feed is added when the text does not end with one.
void OutputDebugString(std::string_view text, TraceLevel level = TraceLevel::kInfo);

// printf-style convenience over OutputDebugString.
[[gnu::format(printf, 1, 2)]] void TraceF(const char* format, ...);
[[gnu::format(printf, 2, 3)]] void TraceF(TraceLevel level, const char* format, ...);

// True when standard error is the journal's stream (looked up at each call: the variable and
// the descriptor are the process's own, and traces are rare).
bool TracesGoToJournal();

}  // namespace platform
