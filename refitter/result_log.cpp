#include "refitter/result_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_replace.h"
#include "platform/text_encoding.h"

namespace refitter {

std::filesystem::path ResultLogPath(const std::filesystem::path& program) {
  std::string name = program.filename().string();
  std::size_t chars = 0;
  for (char c : name) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  std::string kept(platform::Utf8Prefix(name, chars >= 4 ? chars - 4 : 0));
  return program.parent_path() / (kept + ".log");
}

std::optional<FileFault> RemoveResultLog(const std::filesystem::path& log) {
  {
    // What an interrupted run's log write left; the run lock makes this run the log's only
    // writer, the folder's lock keeps the rule of every replacement.
    const platform::FolderLock folder(log.parent_path());
    if (folder.Held()) platform::RemoveStaleTemporaries(log);
  }
  if (::unlink(log.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  FileFault fault = FaultFromErrno("Cannot remove the old result log", log);
  // A read-only folder refuses even to remove what is not there; then no old log can mislead.
  struct stat st{};
  if (::lstat(log.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  return fault;
}

std::optional<FileFault> WriteResultLog(const std::filesystem::path& log, const std::string& text, int code) {
  std::string word = text;
  for (char& c : word)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  std::string bytes = "[Log]\nErrorWord=" + word + "\nErrorCode=" + std::to_string(code) + "\n";
  if (platform::ReplaceFileAtomically(log, bytes, 0644)) return std::nullopt;
  return FaultFromErrno("Cannot write the result log", log);
}

}  // namespace refitter
