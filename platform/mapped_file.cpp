/*
 * Maps a regular file into memory and unmaps it when the object is destroyed, reopened or assigned
 * over. A null m_data with size 0 means nothing is mapped, and moving leaves the source in that
 * state.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

MappedFile::~MappedFile() { Release(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Release();
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

void MappedFile::Release() {
  if (m_data != nullptr) ::munmap(m_data, m_size);
  m_data = nullptr;
  m_size = 0;
}

bool MappedFile::Open(const std::filesystem::path& file) {
  Release();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int error = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    errno = error;
    return false;
  }
  // mmap() refuses a length of zero, so an empty file succeeds with the members as Release() left
  // them.
  if (st.st_size == 0) {
    ::close(fd);
    return true;
  }
  void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved first because close() may overwrite errno; the mapping itself outlasts the descriptor.
  int error = errno;
  ::close(fd);
  if (data == MAP_FAILED) {
    errno = error;
    return false;
  }
  m_data = data;
  m_size = static_cast<std::size_t>(st.st_size);
  return true;
}

}  // namespace platform
