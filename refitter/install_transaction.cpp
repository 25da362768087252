#include "refitter/install_transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_replace.h"
#include "platform/unique_fd.h"
#include "refitter/refit_trace.h"

namespace refitter {
namespace {

std::filesystem::path KeptName(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".refitter-undo");
}

// For file systems without hard links: the old bytes and mode under the kept name.
bool CopyAside(const std::filesystem::path& from, const std::filesystem::path& to, const struct stat& st) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return false;
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return false;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!platform::WriteAll(out.Get(), buffer, static_cast<std::size_t>(n))) return false;
  }
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)::fchown(out.Get(), st.st_uid, st.st_gid);  // best effort, as root
  return ::fchmod(out.Get(), st.st_mode & 07777) == 0;
}

}  // namespace

std::optional<FileFault> InstallTransaction::SaveFile(const std::filesystem::path& target) {
  if (!m_saved.insert(target).second) return std::nullopt;
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return FaultFromErrno("Cannot write", target);
    m_changes.push_back({target, std::nullopt, false});
    return std::nullopt;
  }
  // A folder in the way cannot be replaced by a file: the replacement fails and says so.
  if (S_ISDIR(st.st_mode)) return std::nullopt;

  const std::filesystem::path kept = KeptName(target);
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT) return FaultFromErrno("Cannot remove", kept);
  if (::link(target.c_str(), kept.c_str()) != 0) {
    bool noLinks = errno == EPERM || errno == EXDEV || errno == EMLINK || errno == ENOTSUP;
    if (!noLinks || !S_ISREG(st.st_mode) || !CopyAside(target, kept, st)) {
      FileFault fault = FaultFromErrno("Cannot keep the old version of", target);
      ::unlink(kept.c_str());
      return fault;
    }
  }
  m_changes.push_back({target, kept, false});
  return std::nullopt;
}

void InstallTransaction::NoteNewFolder(const std::filesystem::path& folder) {
  m_changes.push_back({folder, std::nullopt, true});
}

void InstallTransaction::Commit() {
  for (const Change& change : m_changes) {
    if (change.kept && ::unlink(change.kept->c_str()) != 0 && errno != ENOENT)
      Trace("%s", FaultFromErrno("Cannot remove", *change.kept).Text().c_str());
  }
  m_changes.clear();
  m_saved.clear();
}

std::vector<FileFault> InstallTransaction::Rollback() {
  std::vector<FileFault> faults;
  for (auto it = m_changes.rbegin(); it != m_changes.rend(); ++it) {
    const char* path = it->path.c_str();
    if (it->folder) {
      if (::rmdir(path) != 0 && errno != ENOENT) faults.push_back(FaultFromErrno("Cannot remove the new folder", it->path));
    } else if (it->kept) {
      if (::rename(it->kept->c_str(), path) != 0) faults.push_back(FaultFromErrno("Cannot restore", it->path));
      // A file the run never got to replace is still the kept one, and renaming a file onto
      // itself leaves both names: the spare one goes.
      else if (::unlink(it->kept->c_str()) != 0 && errno != ENOENT) faults.push_back(FaultFromErrno("Cannot remove", *it->kept));
    } else if (::unlink(path) != 0 && errno != ENOENT) {
      faults.push_back(FaultFromErrno("Cannot remove the new file", it->path));
    }
  }
  m_changes.clear();
  m_saved.clear();
  return faults;
}

}  // namespace refitter
