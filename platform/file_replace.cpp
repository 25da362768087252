#include "platform/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReplaceFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                           const struct stat* original) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return false;
  bool ok = WriteAll(fd.Get(), bytes.data(), bytes.size());
  if (ok && original != nullptr) {
    if (original->st_uid != ::geteuid() || original->st_gid != ::getegid()) {
      // Best effort: only root can give a file away, and then the original owner keeps access.
      (void)::fchown(fd.Get(), original->st_uid, original->st_gid);
    }
    mode = original->st_mode & 07777;
  }
  ok = ok && ::fchmod(fd.Get(), mode) == 0 && ::fsync(fd.Get()) == 0;
  fd.Reset();
  if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    return false;
  }
  // The rename itself; the new content is already on disk.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.Get());
  return true;
}

}  // namespace platform
