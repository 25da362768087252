#include "refitter/copy_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_replace.h"
#include "platform/folder_listing.h"
#include "platform/unique_fd.h"
#include "refitter/install_transaction.h"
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

// Replaces target with a copy of source.
std::optional<FileFault> CopyOneFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  struct stat old{};
  bool existed = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return FaultFromErrno("Cannot read", source);
  struct stat src{};
  if (::fstat(in.Get(), &src) != 0) return FaultFromErrno("Cannot read", source);

  // Other writers of the folder (the bridge's settings files) keep out while the copy is
  // named in it, and what an interrupted run left beside the target goes first.
  const platform::FolderLock folder(target.parent_path());
  if (!folder.Held()) return FaultFromErrno("Cannot lock the folder of", target);
  platform::RemoveStaleTemporaries(target);

  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  Fd out = platform::CreateUniqueFile(temp);
  if (!out) return FaultFromErrno("Cannot create a file beside", target);
  auto fail = [&](const char* action) {
    FileFault fault = FaultFromErrno(action, target);
    ::unlink(temp.c_str());
    return fault;
  };
  if (!CopyBytes(in.Get(), out.Get(), src.st_size)) return fail("Cannot write");
  mode_t mode = existed ? (old.st_mode & 07777) : (src.st_mode & 0777);
  if (::fchmod(out.Get(), mode) != 0) return fail("Cannot set the permissions of");
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
    (void)::fchown(out.Get(), old.st_uid, old.st_gid);  // only root may, and then the owner stays
  timespec times[2] = {src.st_atim, src.st_mtim};
  (void)::futimens(out.Get(), times);  // a time stamp is no reason to fail the patch
  // On disk before it takes the target's name, so a power cut after a reported success leaves
  // no empty program behind.
  if (::fsync(out.Get()) != 0) return fail("Cannot write");
  out.Reset();
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("Cannot replace");
  (void)::fsync(folder.Fd());  // the file is in place either way
  return std::nullopt;
}

// The entries of a folder in name order, as the Windows enumeration gives them.
std::vector<std::string> SortedEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* dir = platform::OpenFolderListing(folder);
  if (dir == nullptr) return names;  // nothing to enumerate, as an empty search
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<FileFault> CopyFolder(const std::filesystem::path& source, const std::filesystem::path& to,
                                    InstallTransaction& changes) {
  if (::mkdir(to.c_str(), 0755) == 0) changes.NoteNewFolder(to);
  else if (errno != EEXIST) return FaultFromErrno("Cannot create the folder", to);

  for (const std::string& name : SortedEntries(source)) {
    std::filesystem::path from = source / name;
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (auto fault = CopyFolder(from, to / name, changes)) return fault;
    } else if (S_ISREG(st.st_mode)) {
      std::filesystem::path target = to / name;
      Trace("copy %s to %s", from.c_str(), target.c_str());
      if (auto fault = changes.SaveFile(target)) return fault;
      if (auto fault = CopyOneFile(from, target)) return fault;
    }
  }
  return std::nullopt;
}

}  // namespace refitter
