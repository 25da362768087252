#pragma once
// Keeps the crash handler in place once it is installed. This program defines the C library's
// routines that change a signal's handler or a thread's signal mask (sigaction, signal and its
// variants, sigset, sigprocmask, pthread_sigmask); the dynamic linker binds every call to them
// in the process, from any shared library, to these definitions, which pass everything through
// to the C library except, once armed:
//   - a new handler for a crash signal: nothing changes, the call succeeds and reports that no
//     handler was set before;
//   - blocking SIGSEGV, SIGBUS, SIGFPE or SIGILL: those are left out of the mask, since a fault
//     raised while its signal is blocked makes the kernel kill the process on the spot (thread
//     pools commonly block every signal in their threads).
// Not covered: raw system calls and calls inside the C library itself. The terminate handler is
// not guarded either; std::terminate's default ends in abort(), whose SIGABRT the handler takes.
//
// Thread: arming is one atomic flag; the routines are as thread- and async-signal-safe as the C
// library's own.

#include <signal.h>

namespace crash {

// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT.
bool IsCrashSignal(int signal);

// The C library's sigaction, past the guard.
int RealSigaction(int signal, const struct sigaction* action, struct sigaction* previous);

void ArmCrashGuard();

}  // namespace crash
