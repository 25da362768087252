/*
 * Carries termination signals from a handler to ordinary code through a non-blocking pipe. Install
 * creates the pipe, publishes its write end in g_writeFd and sets the handlers; each signal then
 * adds one byte, which Take reads back.
 */
#include "platform/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

std::atomic<int> g_writeFd{-1};

void OnTerminationSignal(int signal) {
  // The write may change errno under interrupted code that is about to read it.
  const int savedErrno = errno;
  const int fd = g_writeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds a request to end; dropping this one loses nothing.
    [[maybe_unused]] ssize_t written = ::write(fd, &number, 1);
  }
  errno = savedErrno;
}

bool SetHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

std::unique_ptr<TerminationSignals> TerminationSignals::Install() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  std::unique_ptr<TerminationSignals> signals(new TerminationSignals(UniqueFd(ends[0]), UniqueFd(ends[1])));
  // Stored before any handler is set, otherwise an early signal would find -1 and be lost.
  g_writeFd.store(signals->m_write.Get(), std::memory_order_relaxed);
  for (int signal : kSignals) {
    if (!SetHandler(signal, OnTerminationSignal)) return nullptr;  // the destructor undoes the others
  }
  return signals;
}

TerminationSignals::TerminationSignals(UniqueFd read, UniqueFd write)
    : m_read(std::move(read)), m_write(std::move(write)) {}

TerminationSignals::~TerminationSignals() {
  // Handlers go first, then the shared descriptor; the members close the pipe only after this body
  // has run.
  for (int signal : kSignals) SetHandler(signal, SIG_DFL);
  g_writeFd.store(-1, std::memory_order_relaxed);
}

int TerminationSignals::Take() {
  unsigned char number = 0;
  for (;;) {
    const ssize_t got = ::read(m_read.Get(), &number, 1);
    if (got == 1) return number;
    if (got < 0 && errno == EINTR) continue;
    // An empty pipe ends here too, as the non-blocking read fails with EAGAIN.
    return 0;
  }
}

const char* TerminationSignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal";
  }
}

}  // namespace platform
