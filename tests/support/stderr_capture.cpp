/*
 * Puts a pipe in place of descriptor 2 and lets a reader thread copy what arrives to the real
 * standard error and split it into lines. The reader appends to m_lines under m_lock and notifies
 * m_changed, which WaitForLine sleeps on. The destructor first restores descriptor 2, then signals
 * the eventfd and joins the reader, and closes the descriptors the reader uses only after that.
 */
#include "tests/support/stderr_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace testsupport {

StderrCapture::StderrCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  m_read = fds[0];
  // The saved descriptor closes on exec, while the copy dup2 puts on descriptor 2 does not, so
  // children inherit only the pipe.
  m_saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  m_stop = ::eventfd(0, EFD_CLOEXEC);
  m_reader = std::thread([this] { Read(); });
}

StderrCapture::~StderrCapture() {
  if (m_saved >= 0) ::dup2(m_saved, STDERR_FILENO);
  uint64_t one = 1;
  if (m_stop >= 0 && ::write(m_stop, &one, sizeof(one)) < 0) {
  }
  if (m_reader.joinable()) m_reader.join();
  // The reader passes what it reads on to the saved descriptor until it ends.
  if (m_saved >= 0) ::close(m_saved);
  if (m_stop >= 0) ::close(m_stop);
  if (m_read >= 0) ::close(m_read);
}

void StderrCapture::Read() {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{m_read, POLLIN, 0}, {m_stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool stopping = fds[1].revents != 0;
    // End of file cannot serve as the end, since a child may still hold the write end open.
    if (stopping && (fds[0].revents & POLLIN) == 0) return;
    ssize_t n = ::read(m_read, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (m_saved >= 0) {
      ssize_t ignored = ::write(m_saved, buffer, static_cast<size_t>(n));
      (void)ignored;
    }
    // Bytes after the last newline wait here for the next read: "ab\ncd" yields the line "ab" and
    // keeps "cd".
    m_partial.append(buffer, static_cast<size_t>(n));
    std::lock_guard lock(m_lock);
    for (size_t end; (end = m_partial.find('\n')) != std::string::npos;) {
      m_lines.push_back(m_partial.substr(0, end));
      m_partial.erase(0, end + 1);
    }
    m_changed.notify_all();
    if (stopping) return;
  }
}

std::optional<std::string> StderrCapture::WaitForLine(std::string_view text,
                                                      std::chrono::milliseconds limit, size_t from,
                                                      size_t* at) {
  std::unique_lock lock(m_lock);
  std::optional<std::string> found;
  // The predicate runs before the first wait, so a line already collected returns at once; on a
  // timeout `at` is left untouched.
  m_changed.wait_for(lock, limit, [&] {
    for (size_t i = from; i < m_lines.size(); ++i) {
      if (m_lines[i].find(text) == std::string::npos) continue;
      found = m_lines[i];
      if (at != nullptr) *at = i;
      return true;
    }
    return false;
  });
  return found;
}

std::vector<std::string> StderrCapture::LinesWith(std::string_view text) {
  std::lock_guard lock(m_lock);
  std::vector<std::string> lines;
  for (const std::string& line : m_lines)
    if (line.find(text) != std::string::npos) lines.push_back(line);
  return lines;
}

size_t StderrCapture::LineCount() {
  std::lock_guard lock(m_lock);
  return m_lines.size();
}

}  // namespace testsupport
