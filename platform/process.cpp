/*
 * Turns a Windows-style command line into either an argument list or a kill request, and carries
 * it out. TranslateCommandLine decides which of the two applies; RunCommandLine then hands a
 * request to KillProcessesByImage or an argument list to Spawn, and polls the child until it can
 * be reaped. RunProgram skips the translation and blocks in waitpid instead. Kills work on one
 * snapshot of /proc, matched by image name. No state is kept between calls.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "platform/folder_listing.h"

extern char** environ;

namespace platform {
namespace {

std::string Fold(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// Words separated by blanks; double quotes group and are dropped.
std::vector<std::string> SplitWords(std::string_view s) {
  // Whether a word has begun is tracked apart from its text, so that "" yields an empty argument
  // instead of vanishing. Quotes may open in the middle of a word: a"b c"d gives the single word
  // ab cd. A quote left open runs to the end of the line, and a backslash is an ordinary
  // character.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (IsBlank(c) && !quoted) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Splits off the program word; returns it and the rest of the line.
std::pair<std::string, std::string_view> ProgramWord(std::string_view line) {
  if (line.starts_with("\"")) {
    std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos) return {std::string(line.substr(1)), {}};
    return {std::string(line.substr(1, close - 1)), line.substr(close + 1)};
  }
  // Each prefix that ends at a blank, and at last the whole line, is tried as a file; the shortest
  // regular file wins. For /opt/my tool/run -x the candidates are /opt/my, then /opt/my tool/run,
  // which leaves -x as the rest. Folders do not count, so a folder /opt/my does not stop the
  // search.
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && !IsBlank(line[i])) continue;
    std::string candidate(line.substr(0, i));
    if (IsRegularFile(candidate)) return {candidate, i < line.size() ? line.substr(i + 1) : std::string_view()};
  }
  // No prefix is a file, so the first word is taken as it stands; it may still be found on PATH by
  // Spawn.
  std::size_t end = 0;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  return {std::string(line.substr(0, end)), line.substr(end)};
}

std::string BaseName(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Returns nothing for an option it does not know or when no image name is given; the caller then
// runs the line as an ordinary command. Options may start with / or -, and when /im is repeated
// the last name counts.
std::optional<TaskKill> ReadTaskKill(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  std::string program = Fold(BaseName(words[0]));
  if (program != "taskkill" && program != "taskkill.exe") return std::nullopt;
  TaskKill kill;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string option = Fold(words[i]);
    if (option.size() < 2 || (option[0] != '/' && option[0] != '-')) return std::nullopt;
    option[0] = '/';
    if (option == "/t") {
      kill.tree = true;
    } else if (option == "/f") {
      kill.force = true;
    } else if (option == "/im" && i + 1 < words.size()) {
      kill.imageName = words[++i];
    } else {
      return std::nullopt;
    }
  }
  if (kill.imageName.empty()) return std::nullopt;
  return kill;
}

// ---- /proc -------------------------------------------------------------------------------

std::string ReadSmallFile(const std::string& path) {
  // Files in /proc report a size of zero, so the text is read in blocks until the stream ends. A
  // file that cannot be opened, such as that of a process just ended, gives empty text.
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[4096];
  while (in && text.size() < 65536) {
    in.read(buffer, sizeof(buffer));
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// The name passed in must already be folded. The exe link may be unreadable for processes of other
// users, and for a script it names the interpreter, so argv[0] is compared as well.
bool ImageMatches(pid_t pid, const std::string& foldedName) {
  std::string dir = "/proc/" + std::to_string(pid);
  char target[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof(target) - 1);
  if (n > 0) {
    std::string_view exe(target, static_cast<std::size_t>(n));
    // Linux adds this suffix of 10 characters once the executable has been unlinked, as happens
    // when a running program is replaced.
    if (exe.ends_with(" (deleted)")) exe.remove_suffix(10);
    if (Fold(BaseName(exe)) == foldedName) return true;
  }
  std::string cmdline = ReadSmallFile(dir + "/cmdline");
  // The arguments in cmdline are separated by null bytes, so building the view from c_str() keeps
  // argv[0] alone.
  std::string_view argv0(cmdline.c_str());
  return !argv0.empty() && Fold(BaseName(argv0)) == foldedName;
}

// Parent of every process now running.
std::map<pid_t, pid_t> ParentTable() {
  std::map<pid_t, pid_t> parents;
  DIR* proc = OpenFolderListing("/proc");
  if (proc == nullptr) return parents;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string stat = ReadSmallFile("/proc/" + std::string(entry->d_name) + "/stat");
    // The process name stands in parentheses and may itself hold blanks and parentheses, hence the
    // search from the end. In "42 (a) b) S 7" the last one is at index 8 and the parent's number
    // starts at 8 + 4 = 12.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // After the name: " S PPID ..."
    long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    parents[static_cast<pid_t>(pid)] = static_cast<pid_t>(parent);
  }
  ::closedir(proc);
  return parents;
}

// A child ended by SIGKILL, signal 9, gives 137, as a shell would report it.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Command TranslateCommandLine(std::string_view commandLine) {
  Command command;
  std::string_view line = TrimLeft(commandLine);
  if (line.empty()) return command;
  auto [program, rest] = ProgramWord(line);
  std::string base = Fold(BaseName(program));
  if (base == "cmd" || base == "cmd.exe") {
    std::string_view after = TrimLeft(rest);
    // The switch must be followed by a blank or the end of the line. The script goes to the shell
    // unsplit, so its quotes, pipes and redirections keep their meaning; it is split only to look
    // for taskkill.
    if (after.size() >= 2 && after[0] == '/' && (after[1] == 'c' || after[1] == 'C') &&
        (after.size() == 2 || IsBlank(after[2]))) {
      std::string_view script = TrimLeft(after.substr(2));
      command.kill = ReadTaskKill(SplitWords(script));
      if (!command.kill) command.argv = {"/bin/sh", "-c", std::string(script)};
      return command;
    }
  }
  command.argv.push_back(std::move(program));
  for (auto& word : SplitWords(rest)) command.argv.push_back(std::move(word));
  command.kill = ReadTaskKill(command.argv);
  // Leaves only one of the two fields filled, so a kill request never carries a program to start
  // as well.
  if (command.kill) command.argv.clear();
  return command;
}

int KillProcessesByImage(const TaskKill& request) {
  std::string name = Fold(request.imageName);
  auto parents = ParentTable();
  pid_t self = ::getpid();
  std::set<pid_t> victims;
  for (const auto& [pid, parent] : parents)
    if (pid != self && ImageMatches(pid, name)) victims.insert(pid);
  if (victims.empty()) return 128;
  if (request.tree) {
    // Parents are listed before children only by chance: repeat until no process is added.
    bool grown = true;
    // Suppose 70 is a victim, 90 is its child and 50 is the child of 90. The first pass meets 50
    // before 90 and adds only 90, the second adds 50, and the third adds nothing and ends the
    // loop.
    while (grown) {
      grown = false;
      for (const auto& [pid, parent] : parents)
        if (pid != self && victims.contains(parent) && victims.insert(pid).second) grown = true;
    }
  }
  int signal = request.force ? SIGKILL : SIGTERM;
  bool any = false;
  // The kill call stands left of the "or" so that it runs for every victim; the other way round,
  // the first success would skip the rest.
  for (pid_t pid : victims) any = ::kill(pid, signal) == 0 || any;
  return any ? 0 : 1;
}

namespace {

// Starts argv with the descriptors and signals described in the header; 0 or the error.
int Spawn(std::vector<std::string> words, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec. Without these two settings a child could inherit a
  // blocked or ignored SIGTERM from the caller.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  bool searchPath = words[0].find('/') == std::string::npos;
  int error = searchPath ? ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                         : ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

}  // namespace

int RunCommandLine(std::string_view commandLine, std::chrono::milliseconds pollPeriod) {
  Command command = TranslateCommandLine(commandLine);
  if (command.kill) {
    int result = KillProcessesByImage(*command.kill);
    // Keeps the timing of a started child, which also costs at least one poll period.
    std::this_thread::sleep_for(pollPeriod);
    return result;
  }
  if (command.argv.empty() || command.argv[0].empty()) return -1;
  pid_t pid = 0;
  if (Spawn(std::move(command.argv), pid) != 0) return -1;

  int status = 0;
  bool running = true;
  while (running) {
    // Zero means still running. With a period of 100 ms, a child that ends after 250 ms is seen at
    // the test near 300 ms, and the call returns near 400 ms.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    running = done == 0;
    std::this_thread::sleep_for(pollPeriod);
    if (done < 0) return -1;
  }
  return ExitCodeOf(status);
}

int RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  pid_t pid = 0;
  if (Spawn(argv, pid) != 0) return -1;
  int status = 0;
  // Only an interrupted wait is repeated; another error means that there is no status to report.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitCodeOf(status);
}

}  // namespace platform
