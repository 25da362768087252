/*
 * Opens or creates the lock file, tries flock on it without waiting and keeps the descriptor only
 * on success, because the lock lasts as long as that open file does.
 */
#include "refitter/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace refitter {

CRunLock::Outcome CRunLock::Take(const std::filesystem::path& workFolder) {
  m_path = workFolder / kRunLockName;
  platform::UniqueFd fd(::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    m_fault = FaultFromErrno("Cannot open the lock file", m_path);
    return Outcome::kFailed;
  }
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    // A signal is no answer, so the try is repeated.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Outcome::kBusy;
    m_fault = FaultFromErrno("Cannot lock", m_path);
    return Outcome::kFailed;
  }
  m_fd = std::move(fd);
  return Outcome::kTaken;
}

}  // namespace refitter
