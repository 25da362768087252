// The crash handler in real processes: a child program installs it and faults on purpose, and
// the tests read back the crash log and the minidump it leaves in a temporary install folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/bridge_support/child_process.h"
#include "tests/bridge_support/crash_log_reader.h"
#include "tests/bridge_support/minidump_reader.h"

namespace crashtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds each wait on a child or on the FIFO, so a hung handler fails the test instead of stalling
// the run.
constexpr auto kChildDeadline = 30s;
// How far into a function its faulting instruction may lie.
constexpr uint64_t kFunctionReach = 512;
// 2 MiB, the furthest above rsp that the dumped stack may start and still pass ExpectConsistent.
constexpr uint64_t kMaxStackGap = 2u << 20;

// A file that cannot be opened reads as an empty string, so the failure shows up in the caller's
// parse or size check.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The extension includes its dot, as in ".log". A folder that cannot be opened gives an empty list
// through the error code, and sorting is needed because directory order is unspecified.
std::vector<fs::path> FilesEndingIn(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    if (item.path().extension() == extension) files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

using testsupport::TempFolder;

// The address the child printed as "function 0x...", or 0.
uint64_t FaultFunction(const std::string& output) {
  const size_t at = output.find("function 0x");
  // 11 is the length of "function 0x", so parsing starts at the first hex digit and stops at the
  // first character that is not one.
  return at == std::string::npos ? 0 : std::strtoull(output.c_str() + at + 11, nullptr, 16);
}

// "YYYY/MM/DD-hh:mm:ss.mmm" to the dump's file name "YYYYMMDD-hhmmss.dmp".
std::string DumpNameFor(const std::string& crashTime) {
  // The pieces skip the slashes at positions 4 and 7, the dash at 10 and the colons at 13 and 16.
  // Milliseconds are dropped, so crashes within one second map to the same name.
  return crashTime.substr(0, 4) + crashTime.substr(5, 2) + crashTime.substr(8, 2) + "-" + crashTime.substr(11, 2) +
         crashTime.substr(14, 2) + crashTime.substr(17, 2) + ".dmp";
}

// Same layout as the log's times without milliseconds, so the result can be compared with an
// entry's text directly.
std::string LocalTimeText(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d-%H:%M:%S", &local);
  return text;
}

class CrashHandlerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without an install folder.
  void SetUp() override { ASSERT_FALSE(m_install.Path().empty()); }

  fs::path ErrorLog() const { return m_install.Path() / "ErrorLog"; }

  // Runs the child to its end and expects it to end with exit code 1.
  void RunCrash(ChildProcess& child, std::vector<std::string> arguments) {
    // The child takes the install folder as its first argument and the fault mode after it, so
    // callers pass only the mode and its options.
    arguments.insert(arguments.begin(), {CRASH_CHILD_PATH, m_install.Path().string()});
    // A failed ASSERT returns from this helper only, not from the test, which is why callers look
    // at HasFatalFailure before reading the log.
    ASSERT_TRUE(child.Start(arguments));
    ASSERT_TRUE(child.Wait(kChildDeadline)) << child.Describe();
    ASSERT_EQ(child.ExitCode(), 1) << child.Describe();
  }

  // Uses EXPECT throughout, because ASSERT cannot be used in a function that returns a value. On
  // failure the caller gets whatever was parsed, so it must check the entry count itself.
  std::vector<LogEntry> LogEntries() {
    const auto logs = FilesEndingIn(ErrorLog(), ".log");
    EXPECT_EQ(logs.size(), 1u) << "one monthly log";
    if (logs.empty()) return {};
    std::vector<LogEntry> entries;
    std::string error;
    EXPECT_TRUE(ParseCrashLog(ReadText(logs[0]), entries, error)) << error;
    if (!entries.empty()) {
      // The log is named after the year and month of its first entry: characters 0 to 3 and 5 to 6
      // of the crash time, then ".log".
      const std::string& time = entries.front().crashTime;
      EXPECT_EQ(logs[0].filename(), time.substr(0, 4) + time.substr(5, 2) + ".log");
    }
    return entries;
  }

  // Finds the dump through the entry's crash time alone, so it also proves that log and dump name
  // the same second. Returns nothing if the dump does not parse, which callers must test before
  // dereferencing.
  std::optional<Minidump> DumpOf(const LogEntry& entry) {
    const fs::path path = ErrorLog() / DumpNameFor(entry.crashTime);
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    // The mask removes the file type bits and leaves the permissions: the owner may read and
    // write, nobody else.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the dump holds process memory";
    const std::string text = ReadText(path);
    std::string error;
    auto dump = ReadMinidump(std::vector<uint8_t>(text.begin(), text.end()), error);
    EXPECT_TRUE(dump.has_value()) << error;
    return dump;
  }

  TempFolder m_install;
};

const std::string& ChildExecutable() {
  // Resolves links and relative parts so that the text can be compared with the path in the log
  // and the module list.
  static const std::string path = fs::canonical(CRASH_CHILD_PATH).string();
  return path;
}

// What every entry and dump must show, whatever the fault.
void ExpectConsistent(const LogEntry& entry, const Minidump& dump, pid_t pid, int signal) {
  EXPECT_EQ(entry.executable, ChildExecutable());
  // Comparing text is enough here, since the fields run from year down to second at fixed width.
  // The first 19 characters leave out the milliseconds.
  EXPECT_LE(entry.startTime, entry.crashTime.substr(0, 19));
  EXPECT_EQ(entry.code, static_cast<uint32_t>(signal));

  EXPECT_EQ(dump.version & 0xFFFF, 0xA793u);
  std::set<uint32_t> types;
  for (const DumpStream& stream : dump.streams) types.insert(stream.type);
  // Comparing whole sets fails on a missing type as well as on an extra one, so a new stream in
  // the dump must be added here.
  EXPECT_EQ(types, (std::set<uint32_t>{3, 4, 5, 6, 7, 15}));
  EXPECT_EQ(dump.system.architecture, 9);
  EXPECT_EQ(dump.system.platformId, 0x8201u);
  EXPECT_GT(dump.system.processors, 0);
  EXPECT_EQ(dump.system.description.rfind("Linux ", 0), 0u) << dump.system.description;
  EXPECT_EQ(dump.processId, static_cast<uint32_t>(pid));
  // The dump is checked against the clock after the child has ended, hence a tolerance that is
  // well above kChildDeadline.
  EXPECT_NEAR(static_cast<double>(dump.timeStamp), static_cast<double>(std::time(nullptr)), 120.0);

  EXPECT_EQ(dump.exception.code, entry.code);
  EXPECT_EQ(dump.exception.flags, entry.flags);
  EXPECT_EQ(dump.exception.address, entry.address);
  EXPECT_EQ(dump.exception.parameterCount, entry.parameterCount);
  // The saved registers must be those of the fault itself, not of the handler that wrote the dump.
  EXPECT_EQ(dump.exceptionContext.rip, entry.address);
  EXPECT_EQ(dump.exceptionContext.flags & 0x00100003u, 0x00100003u) << "control and integer registers";

  ASSERT_EQ(dump.threads.size(), 1u);
  const DumpThread& thread = dump.threads[0];
  EXPECT_EQ(thread.id, dump.exception.threadId);
  // Thread and exception point to the same context record in the file, so the thread also shows
  // the registers at the fault.
  EXPECT_EQ(thread.context.rva, dump.exception.context.rva);
  EXPECT_GT(thread.stack.location.size, 0u);
  EXPECT_LE(thread.stack.location.size, 64u * 1024);
  const uint64_t rsp = dump.exceptionContext.rsp;
  // Testing start <= rsp first keeps the unsigned subtraction from wrapping.
  const bool covers = thread.stack.start <= rsp && rsp - thread.stack.start < thread.stack.location.size;
  // Accepts a stack that starts above rsp, within the allowed gap: a start 4096 bytes above
  // passes, one 3 MiB above does not.
  const bool justAbove = thread.stack.start > rsp && thread.stack.start - rsp <= kMaxStackGap;
  EXPECT_TRUE(covers || justAbove) << std::hex << "stack at " << thread.stack.start << ", rsp " << rsp;
  bool listed = false;
  for (const DumpMemory& range : dump.memory) listed = listed || range.start == thread.stack.start;
  EXPECT_TRUE(listed) << "the stack is in the memory list";

  const DumpModule* program = nullptr;
  for (const DumpModule& module : dump.modules) {
    if (module.name == ChildExecutable()) program = &module;
  }
  ASSERT_NE(program, nullptr) << "the program is among the modules";
  struct stat status {};
  ASSERT_EQ(stat(ChildExecutable().c_str(), &status), 0);
  EXPECT_EQ(program->timeStamp, static_cast<uint32_t>(status.st_mtime));
  // Guards the four index reads below and demands at least one byte after the signature.
  ASSERT_GT(program->codeView.size(), 4u) << "build id";
  // Joins the bytes with the first one lowest, so the record must begin with 4C 45 70 42.
  EXPECT_EQ(program->codeView[0] | program->codeView[1] << 8 | program->codeView[2] << 16 | program->codeView[3] << 24,
            0x4270454C);

  // Log and dump must agree on the module: either neither finds one at the address, or both give
  // the same name and base.
  const DumpModule* holder = dump.ModuleAt(entry.address);
  if (entry.module == "Unknown File") {
    EXPECT_EQ(holder, nullptr);
  } else {
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->name, entry.module);
    EXPECT_EQ(holder->base, entry.rangeStart);
  }
}

// Where the faulting instruction lies, which decides what module, address and range the entry must
// show.
enum class FaultSite { kOwnFunction, kCLibrary, kNowhere };

struct FaultCase {
  const char* mode;
  int signal;
  std::optional<int> code;  // none where the kernel's choice varies
  FaultSite site;
  bool onMainThread;
};

// GoogleTest finds this by name and prints the mode in failure messages instead of the raw bytes
// of the struct.
void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.mode; }

class FaultKinds : public CrashHandlerTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultKinds, LeaveOneWellFormedEntryAndAReadableDump) {
  const FaultCase& fault = GetParam();
  ChildProcess child;
  RunCrash(child, {fault.mode});
  if (HasFatalFailure()) return;

  const auto entries = LogEntries();
  ASSERT_EQ(entries.size(), 1u);
  const LogEntry& entry = entries[0];
  if (fault.code) {
    EXPECT_EQ(entry.flags, static_cast<uint32_t>(*fault.code));
  }
  const bool memoryFault = fault.signal == SIGSEGV || fault.signal == SIGBUS;
  // Memory faults carry two parameters, the kind of access and the address; the other signals
  // carry none.
  EXPECT_EQ(entry.parameterCount, memoryFault ? 2u : 0u);

  switch (fault.site) {
    case FaultSite::kOwnFunction: {
      EXPECT_EQ(entry.module, ChildExecutable());
      EXPECT_TRUE(entry.mapBuilt.has_value());
      const uint64_t function = FaultFunction(child.Output());
      ASSERT_NE(function, 0u) << child.Output();
      EXPECT_GE(entry.address, function);
      // The compiled instruction's exact offset is unknown, so a window is accepted: a function at
      // 0x1000 allows 0x1000 to 0x11FF.
      EXPECT_LT(entry.address, function + kFunctionReach);
      break;
    }
    case FaultSite::kCLibrary:
      // rfind at position 0 is a prefix test, so a version suffix such as "libc.so.6" passes.
      EXPECT_EQ(fs::path(entry.module).filename().string().rfind("libc.so", 0), 0u) << entry.module;
      break;
    case FaultSite::kNowhere:
      EXPECT_EQ(entry.module, "Unknown File");
      EXPECT_FALSE(entry.mapBuilt.has_value());
      EXPECT_EQ(entry.rangeStart, 0u);
      EXPECT_EQ(entry.rangeEnd, 0u);
      // The address is still logged when no module holds it, while the range stays 0 to 0.
      EXPECT_EQ(entry.address, 0x10u);
      break;
  }
  if (fault.site != FaultSite::kNowhere) {
    // The range is half open: its start belongs to the module, its end does not.
    EXPECT_LE(entry.rangeStart, entry.address);
    EXPECT_LT(entry.address, entry.rangeEnd);
  }

  const auto dump = DumpOf(entry);
  ASSERT_TRUE(dump.has_value());
  ExpectConsistent(entry, *dump, child.Pid(), fault.signal);
  // On Linux the main thread's id equals the process id, so this tells which thread the dump
  // blames.
  if (fault.onMainThread) {
    EXPECT_EQ(dump->exception.threadId, static_cast<uint32_t>(child.Pid()));
  } else {
    EXPECT_NE(dump->exception.threadId, static_cast<uint32_t>(child.Pid()));
  }
  // Leaves only the null writes: wild-jump drops out by its site and the stack overflows by having
  // no fixed code.
  if (fault.signal == SIGSEGV && fault.site == FaultSite::kOwnFunction && fault.code) {
    EXPECT_EQ(dump->exception.parameters[0], 1u) << "a write";
    EXPECT_EQ(dump->exception.parameters[1], 0u) << "to address 0";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Crash, FaultKinds,
    ::testing::Values(FaultCase{"null-write", SIGSEGV, SEGV_MAPERR, FaultSite::kOwnFunction, true},
                      FaultCase{"abort", SIGABRT, SI_TKILL, FaultSite::kCLibrary, true},
                      FaultCase{"uncaught-exception", SIGABRT, SI_TKILL, FaultSite::kCLibrary, true},
                      FaultCase{"stack-overflow", SIGSEGV, std::nullopt, FaultSite::kOwnFunction, true},
                      FaultCase{"thread-stack-overflow", SIGSEGV, std::nullopt, FaultSite::kOwnFunction, false},
                      FaultCase{"divide-by-zero", SIGFPE, FPE_INTDIV, FaultSite::kOwnFunction, true},
                      FaultCase{"illegal-instruction", SIGILL, ILL_ILLOPN, FaultSite::kOwnFunction, true},
                      FaultCase{"bus-error", SIGBUS, BUS_ADRERR, FaultSite::kOwnFunction, true},
                      FaultCase{"wild-jump", SIGSEGV, SEGV_MAPERR, FaultSite::kNowhere, true},
                      FaultCase{"replaced-handlers", SIGSEGV, SEGV_MAPERR, FaultSite::kOwnFunction, true}),
    [](const ::testing::TestParamInfo<FaultCase>& param) {
      // Test names may hold only letters, digits and underscores, so "null-write" becomes
      // "null_write".
      std::string name = param.param.mode;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(CrashHandlerTest, TwoCrashesInOneMonthAppendToOneLog) {
  ChildProcess first;
  RunCrash(first, {"null-write"});
  ChildProcess second;
  RunCrash(second, {"divide-by-zero"});
  if (HasFatalFailure()) return;

  const auto entries = LogEntries();
  ASSERT_EQ(entries.size(), 2u);
  // Both children used the same install folder, so the order of signals shows that the second run
  // appended and did not overwrite.
  EXPECT_EQ(entries[0].code, static_cast<uint32_t>(SIGSEGV));
  EXPECT_EQ(entries[1].code, static_cast<uint32_t>(SIGFPE));
  EXPECT_LE(entries[0].crashTime, entries[1].crashTime);
  for (const LogEntry& entry : entries) EXPECT_TRUE(DumpOf(entry).has_value());
}

TEST_F(CrashHandlerTest, CrashInAModuleFromAnotherFolderNamesItsFileAndLastWrite) {
  const fs::path plugin = m_install.Path() / "plugins" / "libcrash_plugin.so";
  fs::create_directories(plugin.parent_path());
  fs::copy_file(CRASH_PLUGIN_PATH, plugin);
  tm built{};
  // tm counts years from 1900 and months from 0, so the 2 below is March.
  built.tm_year = 2021 - 1900;
  built.tm_mon = 2;
  built.tm_mday = 4;
  built.tm_hour = 5;
  built.tm_min = 6;
  built.tm_sec = 7;
  // Lets mktime work out whether daylight saving time applies.
  built.tm_isdst = -1;
  const time_t builtAt = mktime(&built);
  const timespec times[2] = {{builtAt, 0}, {builtAt, 0}};
  // Must follow the copy, which gives the file a fresh write time, and precede the child, which
  // reads it.
  ASSERT_EQ(utimensat(AT_FDCWD, plugin.c_str(), times, 0), 0);

  ChildProcess child;
  // OwnHandler returns without mending anything, so if it received the signal the write would
  // fault again without end and the wait would time out.
  RunCrash(child, {"plugin", plugin.string()});
  if (HasFatalFailure()) return;

  const auto entries = LogEntries();
  ASSERT_EQ(entries.size(), 1u);
  const LogEntry& entry = entries[0];
  EXPECT_EQ(entry.module, plugin.string());
  EXPECT_EQ(entry.mapBuilt, LocalTimeText(builtAt));
  EXPECT_EQ(entry.flags, static_cast<uint32_t>(SEGV_MAPERR)) << "the plugin's own handler was not taken";
  const uint64_t function = FaultFunction(child.Output());
  EXPECT_GE(entry.address, function);
  EXPECT_LT(entry.address, function + kFunctionReach);

  const auto dump = DumpOf(entry);
  ASSERT_TRUE(dump.has_value());
  ExpectConsistent(entry, *dump, child.Pid(), SIGSEGV);
  const DumpModule* module = dump->ModuleAt(entry.address);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->timeStamp, static_cast<uint32_t>(builtAt));
}

TEST_F(CrashHandlerTest, EmptyInstallFolderMeansTheExecutablesFolder) {
  // The program is copied into the temporary folder so that its own folder is the one ErrorLog
  // looks in.
  const fs::path copy = m_install.Path() / "crash_child";
  fs::copy_file(CRASH_CHILD_PATH, copy);
  ChildProcess child;
  // Started directly because RunCrash would pass the install folder, where this test needs an
  // empty argument.
  ASSERT_TRUE(child.Start({copy.string(), "", "null-write"}));
  ASSERT_TRUE(child.Wait(kChildDeadline)) << child.Describe();
  ASSERT_EQ(child.ExitCode(), 1) << child.Describe();

  const auto entries = LogEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].executable, copy.string());
  EXPECT_EQ(entries[0].module, copy.string());
}

TEST_F(CrashHandlerTest, DumpThatCannotBeWrittenWholeIsRemoved) {
  ChildProcess child;
  // Room for the log entry, not for the dump.
  RunCrash(child, {"null-write", "--file-size-limit", "4096"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(LogEntries().size(), 1u);
  // The entry survives while the partial dump is gone, and RunCrash has already checked that the
  // exit code stays 1.
  EXPECT_TRUE(FilesEndingIn(ErrorLog(), ".dmp").empty());
}

// The monthly log as a FIFO that is already full: the writing thread blocks in its write, inside
// the handler, until the test drains it. An inotify watch tells when the handler opened it.
class BlockedLog {
 public:
  // Must run before the child starts, so that the handler finds the FIFO under the name of this
  // month's log.
  bool Create(const fs::path& folder) {
    fs::create_directories(folder);
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char name[16];
    std::strftime(name, sizeof name, "%Y%m.log", &local);
    m_path = folder / name;
    if (mkfifo(m_path.c_str(), 0600) != 0) return false;
    // The read end comes first, since a non-blocking open for writing fails on a FIFO without a
    // reader. Keeping it open also holds the filler in place.
    m_read = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int write = open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_read < 0 || write < 0) return false;
    const std::string filler(4096, 'x');
    // Writes of 4096 bytes are all or nothing, so single bytes then fill any smaller gap. A
    // 65536-byte FIFO takes 16 large writes and no single ones.
    for (size_t size : {size_t{4096}, size_t{1}}) {
      for (;;) {
        const ssize_t n = ::write(write, filler.data(), size);
        if (n <= 0) break;
        m_filled += static_cast<size_t>(n);
      }
    }
    // With this end left open, Drain would never see end of file.
    close(write);
    // The watch is added after the opens above, so the event it reports is not one of them.
    m_watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    return m_watch >= 0 && inotify_add_watch(m_watch, m_path.c_str(), IN_OPEN) >= 0;
  }
  ~BlockedLog() {
    if (m_read >= 0) close(m_read);
    if (m_watch >= 0) close(m_watch);
  }

  // True means the log was opened, not that the write has begun; false means a timeout or an
  // error.
  bool WaitUntilOpened() {
    pollfd fd{m_watch, POLLIN, 0};
    return poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kChildDeadline).count())) == 1;
  }

  // Everything written after the filler, once every writer has closed the FIFO.
  bool Drain(std::string& written) {
    // Call this only after WaitUntilOpened has succeeded: with no writer yet, the read would
    // report end of file before the child had written. A read that finds nothing returns a
    // negative count and is retried until the deadline.
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{m_read, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
      char chunk[8192];
      const ssize_t n = read(m_read, chunk, sizeof chunk);
      if (n > 0) {
        all.append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      }
    }
    if (all.size() < m_filled) return false;
    // Cuts the filler off: of 65836 bytes read after 65536 of filler, the last 300 are the
    // child's.
    written = all.substr(m_filled);
    return true;
  }

 private:
  fs::path m_path;
  int m_read = -1;
  int m_watch = -1;
  size_t m_filled = 0;
};

TEST_F(CrashHandlerTest, SecondThreadFaultingWhileTheFirstWritesAddsNoEntry) {
  BlockedLog log;
  ASSERT_TRUE(log.Create(ErrorLog()));
  ChildProcess child;
  // RunCrash cannot be used, as it waits for the end of a child that stays blocked until the FIFO
  // is drained.
  ASSERT_TRUE(child.Start({CRASH_CHILD_PATH, m_install.Path().string(), "second-thread"}));
  ASSERT_TRUE(log.WaitUntilOpened());
  ASSERT_TRUE(child.WriteInput('!'));  // the second thread faults now
  std::string written;
  // Draining comes before the wait because it is what lets the first thread finish its entry.
  ASSERT_TRUE(log.Drain(written));
  ASSERT_TRUE(child.Wait(kChildDeadline)) << child.Describe();
  EXPECT_EQ(child.ExitCode(), 1) << child.Describe();

  std::vector<LogEntry> entries;
  std::string error;
  // Parses the drained text, since LogEntries would open the FIFO again and block with no writer
  // left.
  ASSERT_TRUE(ParseCrashLog(written, entries, error)) << error << "\n" << written;
  ASSERT_EQ(entries.size(), 1u);
  const auto dumps = FilesEndingIn(ErrorLog(), ".dmp");
  ASSERT_EQ(dumps.size(), 1u);
  const auto dump = DumpOf(entries[0]);
  ASSERT_TRUE(dump.has_value());
  EXPECT_EQ(dump->exception.threadId, static_cast<uint32_t>(child.Pid())) << "the first thread wrote";
}

TEST_F(CrashHandlerTest, FaultInsideTheHandlerEndsTheProcessWithoutASecondEntry) {
  BlockedLog log;
  ASSERT_TRUE(log.Create(ErrorLog()));
  ChildProcess child;
  ASSERT_TRUE(child.Start({CRASH_CHILD_PATH, m_install.Path().string(), "second-thread"}));
  ASSERT_TRUE(log.WaitUntilOpened());
  // The writing thread, blocked in the handler, takes another SIGSEGV.
  ASSERT_EQ(syscall(SYS_tgkill, child.Pid(), child.Pid(), SIGSEGV), 0);
  // The wait comes before the drain, unlike in the test above: the process must end while its
  // write is still blocked.
  ASSERT_TRUE(child.Wait(kChildDeadline)) << child.Describe();
  EXPECT_EQ(child.ExitCode(), 1) << child.Describe();
  std::string written;
  ASSERT_TRUE(log.Drain(written));
  EXPECT_EQ(written, "") << "the interrupted entry was not completed or repeated";
  EXPECT_TRUE(FilesEndingIn(ErrorLog(), ".dmp").empty());
}

}  // namespace
}  // namespace crashtest
