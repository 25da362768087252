#pragma once
// A folder opened for reading its entries (readdir, closedir).
//
// Made with open() and fdopendir() rather than opendir(): a thread checker sees a descriptor
// that open() made, whereas one from opendir() is new to it only when closedir() ends it, and it
// then takes that close for a race with the threads that last used the same number.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace platform {

// Null (errno set) when the folder cannot be opened.
inline DIR* OpenFolderListing(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return dir;
}

}  // namespace platform
