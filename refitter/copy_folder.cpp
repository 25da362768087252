#include "refitter/copy_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/unique_fd.h"
#include "refitter/refit_trace.h"

namespace refitter {
namespace {

using Fd = platform::UniqueFd;

bool CopyBytes(int in, int out, off_t size) {
  off_t left = size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    if (n < 0) return false;
    if (n == 0) return true;  // the source shrank meanwhile
    left -= n;
  }
  while (left > 0) {
    ssize_t n = ::sendfile(out, in, nullptr, static_cast<std::size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    left -= n;
  }
  return true;
}

// Replaces target with a copy of source; 0 or errno.
int CopyOneFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  struct stat old{};
  bool existed = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return errno;
  struct stat src{};
  if (::fstat(in.Get(), &src) != 0) return errno;

  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return errno;
  auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return error;
  };
  if (!CopyBytes(in.Get(), out.Get(), src.st_size)) return fail(errno);
  mode_t mode = existed ? (old.st_mode & 07777) : (src.st_mode & 0777);
  if (::fchmod(out.Get(), mode) != 0) return fail(errno);
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
    (void)::fchown(out.Get(), old.st_uid, old.st_gid);
  timespec times[2] = {src.st_atim, src.st_mtim};
  (void)::futimens(out.Get(), times);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return 0;
}

}  // namespace

int CopyFolder(const std::filesystem::path& source, const std::filesystem::path& to, const CopyFailureReport& report) {
  if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) {
    int error = errno;
    report(error);
    return error;
  }
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) return 0;  // nothing to enumerate, as an empty search
  int result = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::filesystem::path from = source / entry->d_name;
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int r = CopyFolder(from, to / entry->d_name, report);
      if (r != 0 && r != EEXIST) {
        result = r;
        break;
      }
    } else if (S_ISREG(st.st_mode)) {
      std::filesystem::path target = to / entry->d_name;
      Trace("copy %s to %s", from.c_str(), target.c_str());
      int r = CopyOneFile(from, target);
      if (r != 0) {
        report(r);
        result = r;
        break;
      }
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace refitter
