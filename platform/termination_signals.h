#pragma once
// SIGTERM and SIGINT turned into a readable descriptor, so that the main thread's event loop runs
// an orderly exit (the same steps as any other exit) instead of the process dying where it
// stands. The handler only writes the signal's number into a pipe, which is async-signal-safe.
//
// One object per process at a time; owned by the main thread. The descriptor may be watched
// from any event loop; Take() is called by the thread that watches it.

#include <memory>

#include "platform/unique_fd.h"

namespace platform {

class TerminationSignals {
 public:
  // Installs the handlers; null (errno set) when the pipe or a handler cannot be set up.
  [[nodiscard]] static std::unique_ptr<TerminationSignals> Install();
  // Puts the default handlers back.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Readable once a signal has arrived.
  int Fd() const { return m_read.Get(); }
  // The oldest signal not yet taken (SIGTERM or SIGINT), 0 when none waits. Never blocks.
  int Take();

 private:
  TerminationSignals(UniqueFd read, UniqueFd write);

  UniqueFd m_read;
  UniqueFd m_write;
};

// "SIGTERM", "SIGINT", or the number.
const char* TerminationSignalName(int signal);

}  // namespace platform
