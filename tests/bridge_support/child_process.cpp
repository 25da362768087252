/*
 * Starts a program on two pipes, collects what it prints and reports how it ended. Start leaves
 * the parent the write end of the child's input, the read end of its output and a pidfd; Wait
 * polls the last two together, so a child that fills the output pipe is drained while its end is
 * awaited. m_reaped guards the status: Exited, ExitCode and Describe read m_status once it is set,
 * and the destructor checks it so as not to signal a pid already given back. Start comes first,
 * then WriteInput as needed, then Wait.
 */
#include "tests/bridge_support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace crashtest {

ChildProcess::~ChildProcess() {
  if (m_pid > 0 && !m_reaped) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &m_status, 0);
  }
  Close();
}

bool ChildProcess::Start(const std::vector<std::string>& arguments) {
  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0) return false;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int result = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends: with output[1] still open here, read
  // would never report end of file and Wait would run to its deadline.
  close(input[0]);
  close(output[1]);
  m_input = input[1];
  m_outputFd = output[0];
  if (result != 0) {
    m_pid = -1;
    return false;
  }
  m_pidFd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
  return m_pidFd >= 0;
}

bool ChildProcess::WriteInput(char byte) { return write(m_input, &byte, 1) == 1; }

bool ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (m_reaped) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{m_pidFd, POLLIN, 0}, {m_outputFd, POLLIN, 0}};
  bool ended = false;
  bool outputOpen = true;
  // The child's end and its last output can arrive in either order, so both are awaited. If
  // another process still holds the pipe after the child ended, the deadline stops the loop and
  // the result is still true.
  while (!ended || outputOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    fds[1].fd = outputOpen ? m_outputFd : -1;
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      ended = true;
      // An ended process leaves its pidfd readable, which would make poll return at once each
      // time; poll skips negative descriptors.
      fds[0].fd = -1;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char chunk[4096];
      const ssize_t got = read(m_outputFd, chunk, sizeof chunk);
      if (got > 0) {
        m_output.append(chunk, static_cast<size_t>(got));
      } else {
        outputOpen = false;
      }
    }
  }
  if (!ended) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &m_status, 0);
    m_reaped = true;
    return false;
  }
  waitpid(m_pid, &m_status, 0);
  m_reaped = true;
  return true;
}

bool ChildProcess::Exited() const { return m_reaped && WIFEXITED(m_status); }

int ChildProcess::ExitCode() const { return Exited() ? WEXITSTATUS(m_status) : -1; }

std::string ChildProcess::Describe() const {
  std::string text;
  if (!m_reaped) {
    text = "still running";
  } else if (WIFEXITED(m_status)) {
    text = "exit code " + std::to_string(WEXITSTATUS(m_status));
  } else if (WIFSIGNALED(m_status)) {
    text = "killed by signal " + std::to_string(WTERMSIG(m_status));
  }
  return text + "; output:\n" + m_output;
}

void ChildProcess::Close() {
  for (int* fd : {&m_pidFd, &m_input, &m_outputFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace crashtest
