/*
 * Formats trace text and writes it to standard error in one of two shapes: with a priority on each
 * line when that descriptor is the journal's stream, plain otherwise. Both printf-style entry
 * points go through VTrace into OutputDebugString, which picks the shape anew at each call and
 * hands the finished bytes to WriteToStderr. Write errors are dropped, so callers learn nothing of
 * them.
 */
#include "platform/trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

void WriteToStderr(const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Every line of the text, each behind the priority prefix.
std::string WithPriority(std::string_view text, TraceLevel level) {
  const std::string prefix = "<" + std::to_string(static_cast<int>(level)) + ">";
  std::string out;
  out.reserve(text.size() + prefix.size() + 1);
  std::size_t start = 0;
  // At kInfo, "a\nb" becomes "<6>a\n<6>b\n". A final line feed opens no extra line, because start
  // then equals the text's size.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += prefix;
    out.append(text.substr(start, end - start));
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

[[gnu::format(printf, 2, 0)]] void VTrace(TraceLevel level, const char* format, va_list args) {
  char buffer[1024];
  int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  if (n < 0) return;
  // vsnprintf returns the length the whole text needs, not what it stored, so a longer text is cut
  // to the 1023 characters that fit before the NUL.
  OutputDebugString(std::string_view(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1)), level);
}

}  // namespace

bool TracesGoToJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) return false;
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0) return false;
  // The variable alone proves nothing: it stays set when standard error is redirected afterwards,
  // so the descriptor itself has to match.
  return static_cast<uintmax_t>(info.st_dev) == device && static_cast<uintmax_t>(info.st_ino) == inode;
}

void OutputDebugString(std::string_view text, TraceLevel level) {
  if (TracesGoToJournal()) {
    // WithPriority yields nothing for an empty text; the lone line feed makes it one empty line
    // with its prefix.
    WriteToStderr(WithPriority(text.empty() ? std::string_view("\n") : text, level));
    return;
  }
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  WriteToStderr(line);
}

void TraceF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VTrace(TraceLevel::kInfo, format, args);
  va_end(args);
}

void TraceF(TraceLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VTrace(level, format, args);
  va_end(args);
}

}  // namespace platform
