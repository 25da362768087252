/*
 * Runs zel-station as a child process, with its standard input and output on pipes. A reader
 * thread parses the output into m_lines, which the waiting and listing methods read under m_lock,
 * woken through m_changed. Start comes first and returns once the child reports its port; Command
 * writes to the child's input. Stop ends the child before joining the reader, and the destructor
 * calls it too.
 */
#include "tools/zel-station/station_process.h"

#include <fcntl.h>
#include <json/reader.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/folders.h"

extern char** environ;

namespace station {

StationProcess::~StationProcess() { Stop(); }

// True only after the "listening" line has arrived within the limit. If that wait fails, the child
// and the reader thread stay until Stop.
bool StationProcess::Start(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the child from inheriting the original pipe ends. The copies made by dup2
  // below lose the flag, so its standard input and output stay open.
  if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return false;
  }
  std::string program = (platform::ExecutablePath().parent_path() / "zel-station").string();
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change from here until the
  // spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  int spawned = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The child's two ends are then closed here as well. If this process kept the output's write
  // end, the reader would not see end of file when the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (spawned != 0) {
    m_pid = -1;
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return false;
  }
  m_input = toChild[1];
  int output = fromChild[0];
  m_reader = std::thread([this, output] { ReadLines(output); });
  auto listening = WaitForType("listening", limit);
  if (!listening) return false;
  m_port = static_cast<uint16_t>((*listening)["port"].asUInt());
  return true;
}

// Reads arrive in arbitrary pieces, so pending holds an unfinished line until its newline comes.
void StationProcess::ReadLines(int fd) {
  std::string pending;
  char buffer[4096];
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string text = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      Json::Value line;
      std::string errors;
      // JsonCpp throws when nesting goes past stackLimit; such a line is dropped like any other
      // that fails to parse.
      try {
        if (!reader->parse(text.data(), text.data() + text.size(), &line, &errors)) continue;
      } catch (const std::exception&) {
        continue;
      }
      // The filter cannot drop "listening", which Start waits for. It runs on this thread without
      // m_lock, so it must not be replaced while the reader runs.
      if (m_keep && line["type"].asString() != "listening" && !m_keep(line)) continue;
      std::lock_guard lock(m_lock);
      m_lines.push_back(std::move(line));
      m_changed.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(m_lock);
  // Set after the last line is stored, so waiters give up at once instead of sitting out their
  // limit.
  m_ended = true;
  m_changed.notify_all();
}

void StationProcess::Command(const std::string& line) {
  if (m_input < 0) return;
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(m_input, p, left);
    // A write may be interrupted or take only part of the text; the loop goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Searches from index from, then waits for more lines. To find the next match, pass the earlier
// foundAt plus one. The match function runs with m_lock held, which holds up the reader, so it
// should be quick.
std::optional<Json::Value> StationProcess::WaitFor(const std::function<bool(const Json::Value&)>& match,
                                                   std::chrono::milliseconds limit, size_t from, size_t* foundAt) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(m_lock);
  size_t next = from;
  for (;;) {
    for (; next < m_lines.size(); ++next) {
      if (match(m_lines[next])) {
        if (foundAt != nullptr) *foundAt = next;
        return m_lines[next];
      }
    }
    // Checked after the scan, so lines that came just before the end are still matched.
    if (m_ended) return std::nullopt;
    // A timeout counts only if no line is left unexamined; one that arrived at the deadline gets
    // another pass.
    if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && next == m_lines.size()) {
      return std::nullopt;
    }
  }
}

std::optional<Json::Value> StationProcess::WaitForType(const std::string& type, std::chrono::milliseconds limit,
                                                       size_t from, size_t* foundAt) {
  return WaitFor([&](const Json::Value& line) { return line["type"].asString() == type; }, limit, from, foundAt);
}

std::vector<Json::Value> StationProcess::Lines() const {
  std::lock_guard lock(m_lock);
  return m_lines;
}

std::vector<Json::Value> StationProcess::LinesFrom(size_t from) const {
  std::lock_guard lock(m_lock);
  // Without this, the start iterator could lie past the end.
  if (from >= m_lines.size()) return {};
  return {m_lines.begin() + static_cast<std::ptrdiff_t>(from), m_lines.end()};
}

size_t StationProcess::LineCount() const {
  std::lock_guard lock(m_lock);
  return m_lines.size();
}

void StationProcess::Pause() {
  // The check matters: kill with pid -1 would signal every process this one may signal.
  if (m_pid > 0) ::kill(m_pid, SIGSTOP);
}

void StationProcess::Resume() {
  if (m_pid > 0) ::kill(m_pid, SIGCONT);
}

// Can be called again, as each step resets what it tests.
void StationProcess::Stop() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    ::kill(m_pid, SIGCONT);  // a paused station ends too
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
  }
  if (m_input >= 0) {
    ::close(m_input);
    m_input = -1;
  }
  // Comes after the child has ended, because only then does its output close and let ReadLines
  // return.
  if (m_reader.joinable()) m_reader.join();
}

}  // namespace station
