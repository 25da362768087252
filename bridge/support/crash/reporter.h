#pragma once
// Writes what a crash leaves behind, in the folder ErrorLog under the install folder: an entry
// appended to the monthly log "%04d%02d.log" and the minidump "%04d%02d%02d-%02d%02d%02d.dmp"
// (local time of the crash), which replaces a file of that name. A dump that cannot be written
// whole is removed. The dump is readable by its owner only: it holds memory of the process.
//
// Prepare runs once, outside signal handlers, and gathers everything that is not
// async-signal-safe to learn (paths, time zone, machine). Write runs in the signal handler of
// the one thread the handler lets write, and uses only system calls and the storage held here.
//
// Thread: prepared by the installing thread before the handler is armed; afterwards used by
// the writing thread only (the handler admits one), except AbandonDump, which any thread may
// call: m_dumpOpen publishes m_dumpPath to it. Owns all its storage.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "bridge/support/crash/fault.h"
#include "bridge/support/crash/local_time.h"
#include "bridge/support/crash/maps.h"
#include "bridge/support/crash/system_facts.h"
#include "platform/time.h"

namespace crash {

class CrashReporter {
 public:
  // An empty install folder stands for the executable's folder. False when no folder is known
  // or the paths do not fit.
  bool Prepare(const std::filesystem::path& installFolder, const platform::SYSTEMTIME& processStart);

  void Write(const CrashFault& fault);
  // Removes the dump being written, for a process that ends before it is whole.
  void AbandonDump();

 private:
  static constexpr size_t kMaxPath = 4096;
  static constexpr size_t kMaxModules = 1024;

  void WriteLogEntry(const CrashFault& fault, const platform::SYSTEMTIME& crashTime, const ModuleScan& scan);
  void WriteDump(const CrashFault& fault, int64_t crashUnix, const platform::SYSTEMTIME& crashTime,
                 const ModuleScan& scan);
  void ScanMaps(ModuleScan& scan);
  // m_folder + "/" + name, NUL-terminated, into `out`; false when it does not fit.
  bool FilePath(std::string_view name, char (&out)[kMaxPath]) const;

  // Prepared.
  char m_folder[kMaxPath] = {};  // the ErrorLog folder, NUL-terminated
  char m_executable[kMaxPath] = {};
  platform::SYSTEMTIME m_startTime;
  int64_t m_startUnix = 0;
  long m_clockTicks = 100;
  LocalTimeTable m_localTime;
  SystemFacts m_system;

  // Used at crash time. All zero at first, so a static reporter costs no start-up work.
  std::optional<ModuleScan> m_scan;
  LoadedModule m_modules[kMaxModules] = {};
  char m_moduleNames[256 * 1024] = {};
  char16_t m_nameScratch[ModuleScan::kMaxPath] = {};
  char m_mapsChunk[16 * 1024] = {};
  char m_entry[4096] = {};
  uint8_t m_dumpBuffer[64 * 1024] = {};
  char m_logPath[kMaxPath] = {};
  char m_modulePath[ModuleScan::kMaxPath + 1] = {};
  char m_dumpPath[kMaxPath] = {};
  std::atomic<bool> m_dumpOpen{false};
};

}  // namespace crash
