#pragma once
// The bridge's crash handler. When any thread faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) or the
// process aborts (SIGABRT, also std::terminate after an uncaught exception), one thread writes
// a crash-log entry and a minidump into ErrorLog under the install folder (CrashReporter) and
// the process ends with exit code 1.
//
// One writer: the first faulting thread writes. Another thread that faults meanwhile waits for
// it (and ends the process itself should the writer hang for 30 s); a fault on the writing
// thread itself ends the process at once without a second entry, removing a half-written dump.
//
// The handler runs on an alternate signal stack so that a stack overflow is caught too. An
// alternate stack belongs to one thread: InstallCrashHandler gives one to its caller, and every
// thread started afterwards gets one before it runs (thread_start.h). Once installed, the
// handler cannot be replaced (guard.h).

#include <filesystem>

#include "platform/time.h"

// Installs the handler, once per process (later calls change nothing and return the first
// result). An empty install folder stands for the executable's folder. False when nothing
// could be installed.
bool InstallCrashHandler(const std::filesystem::path& installFolder, const platform::SYSTEMTIME& processStart);

// Gives the calling thread its own alternate signal stack, released when the thread ends;
// only threads that already ran before the installation need to call it.
bool ArmCrashStackForThread();
