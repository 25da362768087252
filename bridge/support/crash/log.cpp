/*
 * Turns one crash entry into text by handing AppendLine a lambda for each line; AppendLine runs it
 * on a stack buffer and copies the result to the caller's buffer. Lines therefore appear in call
 * order, and the date and pointer helpers only ever see the line being built.
 */
#include "bridge/support/crash/log.h"

namespace crash {
namespace {

// Builds one line in its own bounded buffer, so an over-long path cuts only its own line.
template <typename Fill>
void AppendLine(TextBuffer& out, Fill fill) {
  char storage[kMaxCrashLogLine];
  TextBuffer line(storage);
  fill(line);
  // The CR LF goes to `out`, not to `line`, so a line cut at its limit still ends properly.
  out.Append(line.View());
  out.Append("\r\n");
}

// Milliseconds are left to the caller, because only the crash time carries them.
void AppendDate(TextBuffer& text, const platform::SYSTEMTIME& t) {
  text.AppendDecimal(t.wYear, 4);
  text.AppendChar('/');
  text.AppendDecimal(t.wMonth, 2);
  text.AppendChar('/');
  text.AppendDecimal(t.wDay, 2);
  text.AppendChar('-');
  text.AppendDecimal(t.wHour, 2);
  text.AppendChar(':');
  text.AppendDecimal(t.wMinute, 2);
  text.AppendChar(':');
  text.AppendDecimal(t.wSecond, 2);
}

// A pointer as the log has always shown it: 16 upper-case hex digits.
void AppendPointer(TextBuffer& text, uint64_t value) {
  text.Append("0x");
  text.AppendHex(value, 16);
}

}  // namespace

bool FormatCrashLogEntry(const CrashLogEntry& entry, TextBuffer& out) {
  AppendLine(out, [&](TextBuffer& line) {
    line.Append("DUMP(1.0.0.1)-");
    AppendDate(line, entry.crashTime);
    line.AppendChar('.');
    line.AppendDecimal(entry.crashTime.wMilliseconds, 3);
  });
  AppendLine(out, [&](TextBuffer& line) {
    line.Append("ModuleName:");
    line.Append(entry.executablePath);
  });
  AppendLine(out, [&](TextBuffer& line) {
    line.Append("StartTime-");
    AppendDate(line, entry.startTime);
  });

  const CrashLogModule* module = entry.module;
  AppendLine(out, [&](TextBuffer& line) {
    line.Append("ModuleLibrary:");
    line.Append(module == nullptr ? std::string_view("Unknown File") : module->path);
  });
  // The line is left out entirely without a known write time, so the lines after it have no fixed
  // position in the entry.
  if (module != nullptr && module->hasLastWrite) {
    AppendLine(out, [&](TextBuffer& line) {
      line.Append("MapBuilt:");
      AppendDate(line, module->lastWrite);
    });
  }
  AppendLine(out, [&](TextBuffer& line) {
    line.Append("Adress:");
    // With no module both ends are written as zero, which keeps the line present.
    AppendPointer(line, module == nullptr ? 0 : module->start);
    line.AppendChar('-');
    AppendPointer(line, module == nullptr ? 0 : module->end);
  });

  AppendLine(out, [&](TextBuffer& line) {
    line.Append("ExceptionCode:0x");
    line.AppendHex(entry.exceptionCode);
  });
  AppendLine(out, [&](TextBuffer& line) {
    line.Append("ExceptionFlags:0x");
    line.AppendHex(entry.exceptionFlags);
  });
  AppendLine(out, [&](TextBuffer& line) {
    line.Append("ExceptionAddress:");
    AppendPointer(line, entry.exceptionAddress);
  });
  AppendLine(out, [&](TextBuffer& line) {
    line.Append("NumberParameters:0x");
    line.AppendHex(entry.numberParameters);
  });
  out.Append("\r\n");
  // Only `out` decides the result: a line cut in its own buffer does not count as a failure.
  return !out.Truncated();
}

}  // namespace crash
