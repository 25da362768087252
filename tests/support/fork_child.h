#pragma once
// A forked child that runs a test body in a second process; the child never returns into the test.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

template <typename Body>
pid_t ForkChild(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

// Waits for the child and tells whether its body returned true.
inline bool ChildSucceeded(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
