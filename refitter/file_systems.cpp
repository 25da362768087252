/*
 * Keeps one open folder per device number, so many folders on one file system cost a single
 * syncfs.
 */
#include "refitter/file_systems.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace refitter {

void CFileSystems::Add(const std::filesystem::path& folder) {
  // Marked before stat, so a folder missing now is not looked at again, even if it is created
  // later.
  if (!m_seen.insert(folder).second) return;
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return;
  for (const Held& held : m_held)
    if (held.device == st.st_dev) return;
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) m_held.push_back({st.st_dev, folder, std::move(fd)});
}

std::optional<FileFault> CFileSystems::Sync() const {
  std::optional<FileFault> first;
  for (const Held& held : m_held) {
    // A failure does not end the loop: the other file systems are still flushed.
    if (::syncfs(held.fd.Get()) != 0 && !first) first = FaultFromErrno("Cannot bring to disk what was written under", held.folder);
  }
  return first;
}

}  // namespace refitter
