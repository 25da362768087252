/*
 * Runs one zelbridge child process in a temporary folder root and steers it through named events.
 * Start lays out the folders, writes the link file, opens the events and hands over to Spawn,
 * which Relaunch uses again on the same files. The methods share m_pid: it is positive while a
 * child is still to be reaped and -1 otherwise, and Ended and WaitExit reset it once waitpid has
 * collected the child. StartService and StopService use the events that Start opens, so call them
 * only after it has succeeded.
 */
#include "bench/support/bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "bridge/config/link_store.h"
#include "bridge/shell/bridge_events.h"
#include "bridge/support/named_objects.h"
#include "platform/folders.h"
#include "platform/profile.h"

extern char** environ;

namespace benchsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An inherited variable that overrides names is dropped before the new value is appended, so the
// child does not get both: "QB_ROOT=/old" is cut at its first '=' to "QB_ROOT", found in the map
// and skipped.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (!overrides.contains(text.substr(0, text.find('=')))) entries.push_back(std::move(text));
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

BridgeProcess::BridgeProcess() {
  char pattern[] = "/tmp/zel-scale-XXXXXX";
  // If mkdtemp fails, m_root stays empty; Start refuses to run then, and the destructor removes
  // nothing.
  if (::mkdtemp(pattern) != nullptr) m_root = pattern;
  m_namespace = "scale." + std::to_string(::getpid()) + ".";
}

BridgeProcess::~BridgeProcess() {
  // The test is on the optional, not on the code inside it: an exit code of 0 counts as ended, and
  // only a missing result leads to SIGKILL.
  if (m_pid > 0 && !Exit(std::chrono::seconds(60))) {
    ::kill(m_pid, SIGKILL);
    (void)WaitExit(std::chrono::seconds(10));
  }
  std::error_code ignored;
  if (!m_root.empty()) fs::remove_all(m_root, ignored);
}

bool BridgeProcess::Start(const std::vector<tagZELClientData>& records, std::chrono::milliseconds readyLimit,
                          std::string* error, std::optional<uint16_t> listenerPort) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (m_root.empty()) return fail("no temporary folder");
  const fs::path install = m_root / "install";
  const fs::path data = m_root / "var/lib/Quenbrook";
  std::error_code ec;
  fs::create_directories(install, ec);
  fs::create_directories(data, ec);
  // The copy also fails when the target already exists, so Start can succeed only once per object;
  // Relaunch is the way to run again.
  fs::copy_file(platform::ExecutablePath().parent_path() / "ZELBridge.xml", install / "ZELBridge.xml", ec);
  if (ec) return fail("cannot copy the language file: " + ec.message());
  std::vector<const tagZELClientData*> pointers;
  for (const tagZELClientData& record : records) pointers.push_back(&record);
  LinkStoreSaveResult saved = SaveLinkStore(data / "ZELBridge.dat", pointers);
  if (!saved.ok) return fail("cannot write the link file: " + saved.error);
  if (listenerPort &&
      !platform::WritePrivateProfileString("Svr", "Port", std::to_string(*listenerPort), data / "ZELBridge.ini")) {
    return fail("cannot write the listener port into ZELBridge.ini");
  }

  // The named events live under this run's prefix, shared with the bridge through its environment.
  ::setenv("QB_NAMESPACE", m_namespace.c_str(), 1);
  m_exit = OpenNamedEvent(kExitEventName, true);
  m_ready = OpenNamedEvent(kReadyEventName, true);
  m_serviceStart = OpenNamedEvent(kServiceStartEventName, true);
  m_serviceUpdate = OpenNamedEvent(kServiceUpdateEventName, false);
  if (!m_exit || !m_ready || !m_serviceStart || !m_serviceUpdate) return fail("cannot open the named events");
  m_log = m_root / "bridge.log";
  return Spawn(false, readyLimit, error);
}

bool BridgeProcess::Relaunch(std::chrono::milliseconds readyLimit, std::string* error) {
  // m_ready doubles as the sign that Start got as far as opening the events. A process that died
  // by itself still counts as running until Ended or Exit has reaped it.
  if (m_pid > 0 || !m_ready) {
    if (error) *error = m_pid > 0 ? "the bridge still runs" : "the bridge never started";
    return false;
  }
  // A killed bridge left its ready event set.
  m_ready->Reset();
  return Spawn(true, readyLimit, error);
}

void BridgeProcess::Kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  (void)WaitExit(std::chrono::seconds(30));
}

std::optional<int> BridgeProcess::Ended() {
  if (m_pid <= 0) return std::nullopt;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, which leaves m_pid untouched. A child
  // ended by SIGKILL (9) gives 128 + 9 = 137; the status is reported once, as m_pid is -1
  // afterwards.
  if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return std::nullopt;
  m_pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool BridgeProcess::Spawn(bool appendLog, std::chrono::milliseconds readyLimit, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  const fs::path install = m_root / "install";
  // O_CLOEXEC keeps this descriptor itself out of the child; the copies that dup2 makes on
  // standard output and error do not carry the flag and stay open there.
  int out = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (appendLog ? O_APPEND : O_TRUNC), 0600);
  if (out < 0) return fail("cannot create the bridge's log");
  std::vector<std::string> env = EnvironmentWith({{"QB_ROOT", m_root.string()},
                                                  {"QB_INSTALL_DIR", install.string()},
                                                  {"QB_NAMESPACE", m_namespace},
                                                  {"QB_FIREWALL", "off"},
                                                  {"QT_QPA_PLATFORM", "offscreen"}});
  // envp points into the strings of env, so env must stay unchanged until posix_spawn has
  // returned.
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = (platform::ExecutablePath().parent_path() / "zelbridge").string();
  std::string word = "Service";
  char* argv[] = {program.data(), word.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  // posix_spawn returns the error number and may leave m_pid undefined on failure; -1 keeps the
  // destructor and Kill from signalling a process that is not ours.
  if (spawned != 0) {
    m_pid = -1;
    return fail("cannot start " + program);
  }
  // On a timeout the child keeps running and m_pid stays set, so the caller can still read Output,
  // and Kill or the destructor ends it.
  if (!m_ready->Wait(static_cast<uint32_t>(readyLimit.count()))) return fail("the bridge did not become ready");
  return true;
}

void BridgeProcess::StartService() {
  // The start event changes before the update event is set, so whoever wakes on the update finds
  // the new state. StopService keeps the same order.
  m_serviceStart->Set();
  m_serviceUpdate->Set();
}

void BridgeProcess::StopService() {
  m_serviceStart->Reset();
  m_serviceUpdate->Set();
}

std::optional<int> BridgeProcess::Exit(std::chrono::milliseconds limit) {
  if (m_pid <= 0) return std::nullopt;
  if (m_exit) m_exit->Set();
  return WaitExit(limit);
}

std::optional<int> BridgeProcess::WaitExit(std::chrono::milliseconds limit) {
  // A pidfd becomes readable when the process ends, so poll can put a time limit on the wait,
  // which waitpid has no argument for.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    ::close(pidfd);
    if (ready <= 0) return std::nullopt;
  }
  // After a successful poll the child has already ended, so this call only collects its status.
  int status = 0;
  if (::waitpid(m_pid, &status, 0) != m_pid) return std::nullopt;
  m_pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string BridgeProcess::Output() const {
  std::ifstream in(m_log);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first match in the whole log wins, and after Relaunch that may be a line of an earlier run.
// In "a\nready 5\n", "ready" is found at 2, the newline before it at 1 and the next at 9, so the 7
// characters "ready 5" are returned. The log is read before the deadline is checked, so a limit of
// 0 still looks once.
std::optional<std::string> BridgeProcess::WaitForLine(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::string output = Output();
    size_t at = output.find(text);
    if (at != std::string::npos) {
      size_t begin = output.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      return output.substr(begin, output.find('\n', at) - begin);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // The bridge writes its trace to a file: look again a little later.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace benchsupport
