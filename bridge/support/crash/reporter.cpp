/*
 * Turns one crash into a log entry and a minidump, using storage filled beforehand. Prepare has to
 * succeed first, because Write takes the folder, the executable path, the time table and the tick
 * rate from members without checking them. Write fixes the crash time once, so log and dump agree
 * on it, then scans the memory map into a ModuleScan that both writers read. The file names come
 * from that local time through FilePath. The open dump is announced through m_dumpOpen, which lets
 * another thread remove it by path.
 */
#include "bridge/support/crash/reporter.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "bridge/support/crash/dump_file.h"
#include "bridge/support/crash/log.h"
#include "bridge/support/crash/minidump.h"
#include "bridge/support/crash/text.h"
#include "platform/folders.h"

namespace crash {
namespace {

// Stack memory kept in the dump, from the stack pointer up.
constexpr uint64_t kMaxStackBytes = 64 * 1024;

// Text as long as `out` is refused too, since the NUL needs a byte; on failure `out` is left
// untouched.
bool CopyCString(std::string_view text, std::span<char> out) {
  if (text.size() >= out.size()) return false;
  std::memcpy(out.data(), text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

// tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2. A tm_isdst of -1
// has mktime work out daylight saving itself.
int64_t UnixTimeOf(const platform::SYSTEMTIME& local) {
  tm fields{};
  fields.tm_year = local.wYear - 1900;
  fields.tm_mon = local.wMonth - 1;
  fields.tm_mday = local.wDay;
  fields.tm_hour = local.wHour;
  fields.tm_min = local.wMinute;
  fields.tm_sec = local.wSecond;
  fields.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&fields));
}

// A short write continues with the rest and an interrupted one is repeated. A write of zero bytes
// counts as failure, or the loop could spin forever.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

bool CrashReporter::Prepare(const std::filesystem::path& installFolder, const platform::SYSTEMTIME& processStart) {
  const std::filesystem::path executable = platform::ExecutablePath();
  const std::filesystem::path base = installFolder.empty() ? executable.parent_path() : installFolder;
  if (base.empty()) return false;
  const std::string executableText =
      executable.empty() ? (base / program_invocation_short_name).string() : executable.string();
  // Room is left for the file names added at crash time.
  if (!CopyCString((base / "ErrorLog").string(), std::span(m_folder).first(kMaxPath - 32)) ||
      !CopyCString(executableText, m_executable)) {
    return false;
  }
  m_startTime = processStart;
  m_startUnix = UnixTimeOf(processStart);
  // Built here because converting to local time through the C library is not async-signal-safe;
  // Write later uses just this table.
  m_localTime.Build(static_cast<int64_t>(time(nullptr)));
  m_system = CollectSystemFacts();
  const long ticks = sysconf(_SC_CLK_TCK);
  // WriteDump divides by this, so a failed sysconf must not leave zero or -1.
  m_clockTicks = ticks > 0 ? ticks : 100;
  return true;
}

void CrashReporter::Write(const CrashFault& fault) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const platform::SYSTEMTIME crashTime =
      m_localTime.ToLocal(now.tv_sec, static_cast<uint16_t>(now.tv_nsec / 1000000));
  // The result is ignored: the folder usually exists already, and if it cannot be made, the opens
  // below fail and nothing is written.
  mkdir(m_folder, 0755);
  // emplace constructs the scan inside the reporter's own storage, so the optional itself needs no
  // heap in the signal handler.
  ModuleScan& scan = m_scan.emplace(m_modules, m_moduleNames, fault.instructionAddress, fault.stackPointer);
  ScanMaps(scan);
  // The small log entry is finished before the dump starts, so a process that ends halfway through
  // the dump still leaves the entry.
  WriteLogEntry(fault, crashTime, scan);
  WriteDump(fault, now.tv_sec, crashTime, scan);
}

// The flag is set after m_dumpPath is complete and the file exists, so a true value means the path
// can be read. Unlinking leaves the writer's descriptor valid.
void CrashReporter::AbandonDump() {
  if (m_dumpOpen.load()) unlink(m_dumpPath);
}

// Chunks end wherever read stops, so a line of the map may be split between two Feed calls. Finish
// runs even when the map cannot be opened, leaving both writers with a completed scan.
void CrashReporter::ScanMaps(ModuleScan& scan) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    for (;;) {
      const ssize_t got = read(fd, m_mapsChunk, sizeof m_mapsChunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      scan.Feed(std::string_view(m_mapsChunk, static_cast<size_t>(got)));
    }
    close(fd);
  }
  scan.Finish();
}

void CrashReporter::WriteLogEntry(const CrashFault& fault, const platform::SYSTEMTIME& crashTime,
                                  const ModuleScan& scan) {
  CrashLogModule module;
  const LoadedModule* found = scan.FaultingModule();
  if (found != nullptr) {
    module.path = found->path;
    module.start = found->start;
    module.end = found->end;
    struct stat status {};
    // stat needs a NUL-terminated path, hence the copy. If the path is too long or the file is
    // gone, the entry goes out without a last-write time.
    if (CopyCString(found->path, m_modulePath) && stat(m_modulePath, &status) == 0) {
      module.hasLastWrite = true;
      module.lastWrite = m_localTime.ToLocal(status.st_mtime);
    }
  }
  CrashLogEntry entry;
  entry.crashTime = crashTime;
  entry.executablePath = m_executable;
  entry.startTime = m_startTime;
  // `entry` points at the local `module`, which therefore has to live until the entry is
  // formatted.
  entry.module = found != nullptr ? &module : nullptr;
  entry.exceptionCode = static_cast<uint32_t>(fault.signal);
  entry.exceptionFlags = static_cast<uint32_t>(fault.code);
  entry.exceptionAddress = fault.instructionAddress;
  entry.numberParameters = fault.parameterCount;
  TextBuffer text(m_entry);
  FormatCrashLogEntry(entry, text);

  char nameStorage[16];
  TextBuffer name(nameStorage);
  name.AppendDecimal(crashTime.wYear, 4);
  name.AppendDecimal(crashTime.wMonth, 2);
  name.Append(".log");
  if (!FilePath(name.View(), m_logPath)) return;
  const int fd = open(m_logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, text.View());
  close(fd);
}

void CrashReporter::WriteDump(const CrashFault& fault, int64_t crashUnix, const platform::SYSTEMTIME& crashTime,
                              const ModuleScan& scan) {
  char nameStorage[32];
  TextBuffer name(nameStorage);
  name.AppendDecimal(crashTime.wYear, 4);
  name.AppendDecimal(crashTime.wMonth, 2);
  name.AppendDecimal(crashTime.wDay, 2);
  name.AppendChar('-');
  name.AppendDecimal(crashTime.wHour, 2);
  name.AppendDecimal(crashTime.wMinute, 2);
  name.AppendDecimal(crashTime.wSecond, 2);
  name.Append(".dmp");
  if (!FilePath(name.View(), m_dumpPath)) return;
  const int fd = open(m_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Set only now, when the path is final and the file is ours; any earlier and AbandonDump could
  // read a half-built path.
  m_dumpOpen.store(true);
  fchmod(fd, 0600);  // a replaced dump keeps its old mode otherwise

  tms usage{};
  times(&usage);
  MinidumpInput input;
  input.fault = &fault;
  input.modules = scan.Modules();
  input.faultingModule = scan.FaultingModule();
  input.stack = scan.Stack(kMaxStackBytes);
  input.system = &m_system;
  input.processId = static_cast<uint32_t>(getpid());
  input.crashTime = static_cast<uint32_t>(crashUnix);
  input.processStartTime = static_cast<uint32_t>(m_startUnix);
  // times counts clock ticks: 250 ticks at 100 per second are stored as 2 whole seconds.
  input.userSeconds = static_cast<uint32_t>(usage.tms_utime / m_clockTicks);
  input.kernelSeconds = static_cast<uint32_t>(usage.tms_stime / m_clockTicks);
  input.nameScratch = m_nameScratch;

  DumpFile file(fd, m_dumpBuffer);
  const bool written = WriteMinidump(input, file);
  // close can report a write error that came late, so its result counts as well. The flag is
  // cleared after the unlink, which keeps AbandonDump effective for as long as a partial file may
  // exist.
  const bool closed = close(fd) == 0;
  if (!written || !closed) unlink(m_dumpPath);
  m_dumpOpen.store(false);
}

// One byte is held back for the NUL. Prepare limits the folder to 4063 characters, so
// "/20240131-235959.dmp" with its 20 characters still fits in the 4095 available.
bool CrashReporter::FilePath(std::string_view name, char (&out)[kMaxPath]) const {
  TextBuffer path(std::span<char>(out).first(kMaxPath - 1));
  path.Append(m_folder);
  path.AppendChar('/');
  path.Append(name);
  if (path.Truncated()) return false;
  out[path.View().size()] = '\0';
  return true;
}

}  // namespace crash
