// Makes the writing of one file fail, or the process die, at a chosen step, for the tests of
// what a program leaves behind and reports then. Loaded with LD_PRELOAD into the program under
// test, it stands in front of the C library's calls that write a file's bytes, flush them,
// rename the file into place and flush its folder; every such call on the watched file is a
// step. Configured by the environment:
//   QB_FAULT_FILE    the watched file's name, without folder: its steps are the calls on a file
//                    of that name or on one of its temporaries (".NAME.*"); a name with '*' or
//                    '?' is a pattern (fnmatch) that watches every file it matches
//   QB_FAULT_RECORD  a file each step is appended to as a line "<step> <kind> <path>"; at each
//                    step that puts a new version in place, that version is copied to
//                    "<record>.version-<step>" first
//   QB_FAULT_STEP    the step to act on, from 1; unset: steps are only recorded
//   QB_FAULT_ACTION  "fail": that call fails (ENOSPC for a write, EIO otherwise) without doing
//                    anything; "kill": the process gets SIGKILL instead of making the call
// Kinds of steps: write (write, pwrite, writev, copy_file_range, sendfile into the file),
// flush (fsync, fdatasync of the file), rename (rename, renameat, renameat2, link, linkat from
// or to the file or a temporary), flush-folder (the first fsync of the folder a rename step
// changed), sync (a syncfs after a write or rename step that no other step followed; its path
// is the folder the call was given).
//
// Built without sanitizers, so it loads into any program; calls on other files pass through.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

enum class Kind { kWrite, kFlush, kRename, kFlushFolder, kSync };
enum class Action { kNone, kFail, kKill };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kWrite: return "write";
    case Kind::kFlush: return "flush";
    case Kind::kRename: return "rename";
    case Kind::kFlushFolder: return "flush-folder";
    case Kind::kSync: return "sync";
  }
  return "?";
}

template <typename Routine>
Routine Next(const char* name) {
  return reinterpret_cast<Routine>(dlsym(RTLD_NEXT, name));
}

using WriteRoutine = ssize_t (*)(int, const void*, size_t);
using OpenRoutine = int (*)(const char*, int, ...);

struct Settings {
  char name[NAME_MAX + 1] = "";
  char record[PATH_MAX] = "";
  long step = 0;
  Action action = Action::kNone;
};

const Settings& Config() {
  static const Settings settings = [] {
    Settings s;
    if (const char* name = getenv("QB_FAULT_FILE")) snprintf(s.name, sizeof s.name, "%s", name);
    if (const char* record = getenv("QB_FAULT_RECORD")) snprintf(s.record, sizeof s.record, "%s", record);
    if (const char* step = getenv("QB_FAULT_STEP")) s.step = strtol(step, nullptr, 10);
    if (const char* action = getenv("QB_FAULT_ACTION")) {
      if (strcmp(action, "fail") == 0) s.action = Action::kFail;
      if (strcmp(action, "kill") == 0) s.action = Action::kKill;
    }
    return s;
  }();
  return settings;
}

std::atomic<long> g_steps{0};
// The last step was a write or a rename, which a flush of the file system would bring to disk.
std::atomic<bool> g_unsynced{false};
std::mutex g_folderLock;
// The folder of the last rename step; guarded by g_folderLock.
char g_renamedFolder[PATH_MAX] = "";

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool IsPattern(const char* name) { return strpbrk(name, "*?") != nullptr; }

// The watched file's own name (not a temporary of it).
bool IsWatchedName(const char* base) {
  const Settings& s = Config();
  return IsPattern(s.name) ? fnmatch(s.name, base, FNM_PERIOD) == 0 : strcmp(base, s.name) == 0;
}

// The file itself or a temporary of it.
bool Watched(const char* path) {
  const Settings& s = Config();
  if (s.name[0] == '\0' || path == nullptr) return false;
  const char* base = BaseName(path);
  if (IsWatchedName(base)) return true;
  if (base[0] != '.') return false;
  if (IsPattern(s.name)) {
    char temporary[NAME_MAX + 3];
    snprintf(temporary, sizeof temporary, "%s.*", s.name);
    return fnmatch(temporary, base + 1, 0) == 0;
  }
  const size_t length = strlen(s.name);
  return strncmp(base + 1, s.name, length) == 0 && base[1 + length] == '.';
}

bool PathOf(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return true;
}

bool IsRegular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder as /proc names it once open: absolute, without "." or symbolic links.
void FolderOf(const char* path, char* folder) {
  char parent[PATH_MAX];
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    snprintf(parent, sizeof parent, ".");
  } else {
    snprintf(parent, sizeof parent, "%.*s", static_cast<int>(slash == path ? 1 : slash - path), path);
  }
  if (realpath(parent, folder) == nullptr) folder[0] = '\0';
}

void Append(const char* file, const char* text) {
  static const auto open = Next<OpenRoutine>("open");
  static const auto write = Next<WriteRoutine>("write");
  const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)write(fd, text, strlen(text));
  close(fd);
}

// Copies the version about to be put in place, so a test knows every version the file had.
void KeepVersion(long step, const char* from) {
  static const auto open = Next<OpenRoutine>("open");
  static const auto write = Next<WriteRoutine>("write");
  char copy[PATH_MAX + 32];
  snprintf(copy, sizeof copy, "%s.version-%ld", Config().record, step);
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  const int out = open(copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  char buffer[65536];
  ssize_t n = 0;
  while (out >= 0 && (n = read(in, buffer, sizeof buffer)) > 0) {
    if (write(out, buffer, static_cast<size_t>(n)) != n) break;
  }
  if (out >= 0) close(out);
  close(in);
}

// Counts a step; true when this call must not happen (it fails; a kill never returns).
bool Step(Kind kind, const char* path, const char* newVersion = nullptr) {
  const Settings& s = Config();
  g_unsynced = kind == Kind::kWrite || kind == Kind::kRename;
  const long step = g_steps.fetch_add(1) + 1;
  if (s.record[0] != '\0') {
    if (newVersion != nullptr && s.action == Action::kNone) KeepVersion(step, newVersion);
    char line[PATH_MAX + 64];
    snprintf(line, sizeof line, "%ld %s %s\n", step, KindName(kind), path);
    Append(s.record, line);
  }
  if (step != s.step) return false;
  if (s.action == Action::kKill) {
    raise(SIGKILL);
    pause();
  }
  return s.action == Action::kFail;
}

// For the calls on an open file: whether the call is a step and must fail.
bool FileStep(Kind kind, int fd) {
  if (Config().name[0] == '\0' || !IsRegular(fd)) return false;
  char path[PATH_MAX];
  if (!PathOf(fd, path, sizeof path) || !Watched(path)) return false;
  return Step(kind, path);
}

bool RenameStep(const char* from, const char* to) {
  if (!Watched(from) && !Watched(to)) return false;
  {
    std::lock_guard lock(g_folderLock);
    FolderOf(to, g_renamedFolder);
  }
  // A rename or link onto the file's own name puts a new version in place.
  const bool newVersion = Watched(to) && IsWatchedName(BaseName(to));
  char line[2 * PATH_MAX + 8];
  snprintf(line, sizeof line, "%s -> %s", from, to);
  return Step(Kind::kRename, line, newVersion ? from : nullptr);
}

bool FlushStep(int fd) {
  if (Config().name[0] == '\0') return false;
  if (!IsFolder(fd)) return FileStep(Kind::kFlush, fd);
  char path[PATH_MAX];
  if (!PathOf(fd, path, sizeof path)) return false;
  {
    std::lock_guard lock(g_folderLock);
    if (g_renamedFolder[0] == '\0' || strcmp(path, g_renamedFolder) != 0) return false;
    g_renamedFolder[0] = '\0';  // one flush per rename; later ones are for other files
  }
  return Step(Kind::kFlushFolder, path);
}

bool SyncStep(int fd) {
  if (Config().name[0] == '\0' || !g_unsynced.exchange(false)) return false;
  char path[PATH_MAX];
  if (!PathOf(fd, path, sizeof path)) snprintf(path, sizeof path, "?");
  return Step(Kind::kSync, path);
}

template <typename T>
T Refuse(int error) {
  errno = error;
  return static_cast<T>(-1);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  static const auto next = Next<WriteRoutine>("write");
  if (FileStep(Kind::kWrite, fd)) return Refuse<ssize_t>(ENOSPC);
  return next(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (FileStep(Kind::kWrite, fd)) return Refuse<ssize_t>(ENOSPC);
  return next(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (FileStep(Kind::kWrite, fd)) return Refuse<ssize_t>(ENOSPC);
  return next(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  static const auto next = Next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (FileStep(Kind::kWrite, fd)) return Refuse<ssize_t>(ENOSPC);
  return next(fd, pieces, count);
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t size, unsigned flags) {
  static const auto next =
      Next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range");
  if (FileStep(Kind::kWrite, out)) return Refuse<ssize_t>(ENOSPC);
  return next(in, inOffset, out, outOffset, size, flags);
}

ssize_t sendfile(int out, int in, off_t* offset, size_t size) {
  static const auto next = Next<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
  if (FileStep(Kind::kWrite, out)) return Refuse<ssize_t>(ENOSPC);
  return next(out, in, offset, size);
}

ssize_t sendfile64(int out, int in, off64_t* offset, size_t size) {
  static const auto next = Next<ssize_t (*)(int, int, off64_t*, size_t)>("sendfile64");
  if (FileStep(Kind::kWrite, out)) return Refuse<ssize_t>(ENOSPC);
  return next(out, in, offset, size);
}

int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  if (FlushStep(fd)) return Refuse<int>(EIO);
  return next(fd);
}

int fdatasync(int fd) {
  static const auto next = Next<int (*)(int)>("fdatasync");
  if (FlushStep(fd)) return Refuse<int>(EIO);
  return next(fd);
}

int syncfs(int fd) {
  static const auto next = Next<int (*)(int)>("syncfs");
  if (SyncStep(fd)) return Refuse<int>(EIO);
  return next(fd);
}

int rename(const char* from, const char* to) {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  if (RenameStep(from, to)) return Refuse<int>(EIO);
  return next(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  if (RenameStep(from, to)) return Refuse<int>(EIO);
  return next(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  static const auto next = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (RenameStep(from, to)) return Refuse<int>(EIO);
  return next(fromFolder, from, toFolder, to, flags);
}

int link(const char* from, const char* to) {
  static const auto next = Next<int (*)(const char*, const char*)>("link");
  if (RenameStep(from, to)) return Refuse<int>(EIO);
  return next(from, to);
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  static const auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (RenameStep(from, to)) return Refuse<int>(EIO);
  return next(fromFolder, from, toFolder, to, flags);
}

}  // extern "C"
