/*
 * Puts a whole file under its name in one step. The content first goes into a hidden temporary in
 * the target's own folder and is flushed to disk; it then takes the name by rename, which
 * replaces, or by link, which needs the name to be free, and last the folder is flushed. When a
 * step before that fails, the temporary is unlinked and the errno of the failing step is put back
 * for the caller. Abandoned temporaries are recognised by name alone, so the caller must hold the
 * folder lock before clearing them; no function here takes it.
 */
#include "platform/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/folder_listing.h"

namespace platform {
namespace {

constexpr std::size_t kTemporarySuffixLength = 6;  // the pattern's XXXXXX

std::filesystem::path FolderOf(const std::filesystem::path& file) {
  return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

// Writes `bytes` into a new temporary file beside `file`, flushed; its name comes back in
// `temp`. False (errno set) with nothing left behind.
bool WriteTemporary(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                    const struct stat* original, std::string& temp) {
  // The temporary shares the target's folder because rename and link cannot cross file systems.
  // For "/srv/a.ini" the pattern is "/srv/.a.ini.XXXXXX".
  temp = (FolderOf(file) / ("." + file.filename().string() + ".XXXXXX")).string();
  UniqueFd fd = CreateUniqueFile(temp);
  if (!fd) return false;
  bool ok = WriteAll(fd.Get(), bytes.data(), bytes.size());
  if (ok && original != nullptr) {
    // The owner changes before the mode is set, because a change of owner can clear the
    // set-user-ID and set-group-ID bits.
    if (original->st_uid != ::geteuid() || original->st_gid != ::getegid()) {
      // Best effort: only root can give a file away, and then the original owner keeps access.
      (void)::fchown(fd.Get(), original->st_uid, original->st_gid);
    }
    mode = original->st_mode & 07777;
  }
  // The file was created as 0600; fchmod gives the exact mode, untouched by the umask. The flush
  // must come before the rename, or a crash could leave the name on incomplete content.
  ok = ok && ::fchmod(fd.Get(), mode) == 0 && ::fsync(fd.Get()) == 0;
  if (!ok) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
  }
  return ok;
}

// The new name itself reaches the disk; the content already has.
void FlushFolder(const std::filesystem::path& file) {
  UniqueFd dir(::open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.Get());  // the file is in place either way
}

// The pattern of WriteTemporary in reverse: for "a.ini" an entry must have 1 + 5 + 1 + 6 = 13
// characters, as ".a.ini.x7Kp2Q" has. The suffix test must keep accepting all of kLetters in
// CreateUniqueFile.
bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  if (entry.size() != 1 + name.size() + 1 + kTemporarySuffixLength) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.') return false;
  for (char c : entry.substr(entry.size() - kTemporarySuffixLength)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so one is supplied; looping on it could go on
      // forever.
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
  std::string temp;
  if (!WriteTemporary(file, bytes, mode, original, temp)) return false;
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    return false;
  }
  FlushFolder(file);
  return true;
}

bool CreateFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  std::string temp;
  if (!WriteTemporary(file, bytes, mode, nullptr, temp)) return false;
  // link() never replaces: a file that appeared meanwhile wins and stays as it is.
  const bool linked = ::link(temp.c_str(), file.c_str()) == 0;
  // Saved before the unlink, which runs in both cases: after a successful link it only drops the
  // file's second name.
  const int error = errno;
  ::unlink(temp.c_str());
  if (!linked) {
    errno = error;
    return false;
  }
  FlushFolder(file);
  return true;
}

// The lock belongs to this open of the folder and ends when the descriptor closes. A second
// FolderLock on the same folder in the same thread would therefore block forever.
FolderLock::FolderLock(const std::filesystem::path& folder)
    : m_fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!m_fd) return;
  while (::flock(m_fd.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return;
  }
  m_held = true;
}

UniqueFd CreateUniqueFile(std::string& pattern) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (pattern.size() < kTemporarySuffixLength ||
      pattern.compare(pattern.size() - kTemporarySuffixLength, kTemporarySuffixLength, "XXXXXX") != 0) {
    errno = EINVAL;
    return UniqueFd();
  }
  const std::size_t at = pattern.size() - kTemporarySuffixLength;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kTemporarySuffixLength];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return UniqueFd();
    // The remainder maps each random byte to one of the 62 letters: 63 gives index 1, "b".
    for (std::size_t i = 0; i < kTemporarySuffixLength; ++i) pattern[at + i] = kLetters[random[i] % 62];
    UniqueFd fd(::open(pattern.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // O_EXCL makes a taken name fail with EEXIST, the one error worth another try with fresh
    // letters.
    if (fd || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

int RemoveStaleTemporaries(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  DIR* dir = OpenFolderListing(FolderOf(file));
  if (dir == nullptr) return 0;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    // Names are gathered first and removed after the loop, so the folder does not change while it
    // is being read.
    if (IsTemporaryOf(entry->d_name, name)) stale.emplace_back(entry->d_name);
  }
  int removed = 0;
  for (const std::string& entry : stale) {
    if (::unlinkat(::dirfd(dir), entry.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace platform
