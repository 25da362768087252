#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file_replace.h"
#include "platform/ini_document.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

enum class ReadResult { kOk, kMissing, kTooLarge, kFailed };

// The whole file, when it is a regular file of at most kMaxProfileBytes. O_NONBLOCK keeps a
// FIFO planted under the file's name from blocking the caller.
ReadResult ReadProfileFile(int dirFd, const char* name, std::string& bytes, struct stat& info) {
  UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return (errno == ENOENT || errno == ENOTDIR) ? ReadResult::kMissing : ReadResult::kFailed;
  if (::fstat(fd.Get(), &info) != 0) return ReadResult::kFailed;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return ReadResult::kFailed;
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxProfileBytes) {
    errno = EFBIG;
    return ReadResult::kTooLarge;
  }

  // The size may change between fstat and read; read to the end, one byte past the limit at most.
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (bytes.size() > kMaxProfileBytes) {
        errno = EFBIG;
        return ReadResult::kTooLarge;
      }
      bytes.resize(std::min(bytes.size() * 2, kMaxProfileBytes + 1));
    }
    ssize_t n = ::read(fd.Get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::kFailed;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return ReadResult::kOk;
}

std::optional<std::string> Lookup(std::string_view section, std::string_view key,
                                  const std::filesystem::path& file) {
  std::string bytes;
  struct stat info {};
  if (ReadProfileFile(AT_FDCWD, file.c_str(), bytes, info) != ReadResult::kOk) return std::nullopt;
  return IniDocument::Parse(bytes).Lookup(section, key);
}

}  // namespace

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view def, const std::filesystem::path& file) {
  if (auto value = Lookup(section, key, file)) return std::move(*value);
  // Windows drops trailing blanks of the default as well.
  while (!def.empty() && (def.back() == ' ' || def.back() == '\t')) def.remove_suffix(1);
  return std::string(def);
}

int GetPrivateProfileInt(std::string_view section, std::string_view key, int def,
                         const std::filesystem::path& file) {
  auto value = Lookup(section, key, file);
  return value ? ParseProfileInt(*value) : def;
}

bool WritePrivateProfileString(std::string_view section, std::optional<std::string_view> key,
                               std::optional<std::string_view> value,
                               const std::filesystem::path& file) {
  if ((key && value && !IsWritableProfileEntry(section, *key, *value)) || !file.has_filename()) {
    errno = EINVAL;
    return false;
  }
  const FolderLock lock(file.parent_path());
  if (!lock.Held()) return false;
  RemoveStaleTemporaries(file);

  std::string current;
  struct stat info {};
  ReadResult read = ReadProfileFile(lock.Fd(), file.filename().c_str(), current, info);
  // An unreadable or oversized file is left alone rather than replaced by one holding a single key.
  if (read == ReadResult::kFailed || read == ReadResult::kTooLarge) return false;
  bool exists = read == ReadResult::kOk;

  IniDocument doc = IniDocument::Parse(current);
  if (!key) {
    doc.DeleteSection(section);
  } else if (!value) {
    doc.DeleteKey(section, *key);
  } else if (!doc.Set(section, *key, *value)) {
    errno = EINVAL;
    return false;
  }
  std::string updated = doc.Serialize();
  if (exists ? updated == current : updated.empty()) return true;
  if (updated.size() > kMaxProfileBytes) {
    errno = EFBIG;
    return false;
  }
  return ReplaceFileAtomically(file, updated, 0644, exists ? &info : nullptr);
}

}  // namespace platform
