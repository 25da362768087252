/*
 * Starts a program with posix_spawn on three pipes and serves them all from one poll loop, so that
 * a full pipe on one side cannot stall the other. The loop runs until both outputs reach end of
 * file or the deadline passes; a child whose output is still open is then killed, and the child is
 * reaped before its status is read. If a pipe cannot be opened or the spawn fails, the result has
 * no exit code and no output.
 */
#include "tests/support/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace testsupport {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void CloseRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
};

// Merging by name lets an added variable replace the inherited one instead of standing beside it;
// an entry without '=' is dropped.
std::vector<std::string> Environment(const std::map<std::string, std::string>& added) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : added) merged[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : merged) out.push_back(key + "=" + value);
  return out;
}

}  // namespace

ToolRun RunTool(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::string& input, const std::map<std::string, std::string>& env,
                std::chrono::milliseconds timeout) {
  ToolRun run;
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) return run;

  std::vector<std::string> argText = {program.string()};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argText's strings, so argText must be complete by now and stay
  // unchanged until the spawn.
  for (auto& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = Environment(env);
  std::vector<char*> envp;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);

  // A child that ends without reading its input must not end the test with SIGPIPE; the child
  // itself gets the default handling back.
  static const bool kPipeSignalIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)kPipeSignalIgnored;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the child has to be given the default
  // explicitly.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies on 0 to 2 survive exec, while the pipes' own descriptors close. A child that kept
  // in.write would never see the end of its input.
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While the parent held a write end of the outputs, its reads would never reach end of file.
  in.CloseRead();
  out.CloseWrite();
  err.CloseWrite();
  if (spawned != 0) return run;

  // A child that never reads its input must not block the writer: it is written as polled.
  ::fcntl(in.write, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  // The child sees end of file at once. CloseWrite leaves -1, an entry that poll ignores and
  // reports no events for.
  if (input.empty()) in.CloseWrite();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.read >= 0 || err.read >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
    // After an interrupted poll the revents are still their initial zeros, so the steps below do
    // nothing and the time left is worked out anew.
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (fds[2].revents != 0) {
      const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A failed write, such as EPIPE once the child has closed its input, ends the input only;
      // its output is still read.
      if (n < 0 || written == input.size()) in.CloseWrite();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      Pipe& pipe = i == 0 ? out : err;
      char buffer[4096];
      const ssize_t n = ::read(pipe.read, buffer, sizeof(buffer));
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pipe.CloseRead();
      }
    }
  }
  const bool ended = out.read < 0 && err.read < 0;
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that died by a signal has no exit code either, even when its outputs closed in time.
  if (ended && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace testsupport
