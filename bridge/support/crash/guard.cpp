/*
 * Stands in front of the C library's signal routines. The exported functions at the end lead into
 * SetHandler, SetMask or RealSigaction, which fetch the library's own definition through Real and
 * its cache g_real. Until g_armed is set, calls pass through unchanged; afterwards handler changes
 * for crash signals are dropped and masks are filtered. Code that must still change a crash
 * signal's handler after arming has to call RealSigaction, since the public sigaction then ignores
 * it.
 */
#include "bridge/support/crash/guard.h"

#include <errno.h>

#include <atomic>
#include <cstring>

#include "bridge/support/crash/next_definition.h"

namespace crash {
namespace {

std::atomic<bool> g_armed{false};

// These values index both kRoutineNames and g_real, so the names must keep the same order and
// kRoutineCount must stay last.
enum RealRoutine { kSigaction, kSignal, kBsdSignal, kSysvSignal, kSysvSignalAlias, kSsignal, kSigset,
                   kSigprocmask, kPthreadSigmask, kRoutineCount };

constexpr const char* kRoutineNames[kRoutineCount] = {
    "sigaction", "signal", "bsd_signal", "sysv_signal", "__sysv_signal", "ssignal", "sigset",
    "sigprocmask", "pthread_sigmask"};

std::atomic<void*> g_real[kRoutineCount];

// The definition the call would have reached without ours; looked up once, before the
// program's code runs, so that later calls (also from signal handlers) never enter the dynamic
// linker.
void* Real(RealRoutine routine) {
  void* address = g_real[routine].load(std::memory_order_acquire);
  // Null means not looked up yet or not found, so a failed lookup is repeated at the next call.
  if (address != nullptr) return address;
  address = NextDefinition(kRoutineNames[routine]);
  g_real[routine].store(address, std::memory_order_release);
  return address;
}

[[gnu::constructor]] void ResolveRealRoutines() {
  for (int routine = 0; routine < kRoutineCount; ++routine) Real(static_cast<RealRoutine>(routine));
}

bool IsSynchronousFaultSignal(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
}

bool Guards(int signal) { return IsCrashSignal(signal) && g_armed.load(std::memory_order_acquire); }

using HandlerRoutine = __sighandler_t (*)(int, __sighandler_t);
using MaskRoutine = int (*)(int, const sigset_t*, sigset_t*);

__sighandler_t SetHandler(RealRoutine routine, int signal, __sighandler_t handler) {
  if (Guards(signal)) return SIG_DFL;
  auto real = reinterpret_cast<HandlerRoutine>(Real(routine));
  if (real == nullptr) {
    errno = ENOSYS;
    return SIG_ERR;
  }
  return real(signal, handler);
}

int SetMask(RealRoutine routine, int how, const sigset_t* set, sigset_t* previous) {
  auto real = reinterpret_cast<MaskRoutine>(Real(routine));
  if (real == nullptr) {
    // The two routines report errors differently: pthread_sigmask returns the error number, while
    // sigprocmask returns -1 and sets errno.
    if (routine == kPthreadSigmask) return ENOSYS;
    errno = ENOSYS;
    return -1;
  }
  // A null set only queries the mask and SIG_UNBLOCK can only free signals, so neither can block a
  // fault signal.
  if (set == nullptr || how == SIG_UNBLOCK || !g_armed.load(std::memory_order_acquire)) {
    return real(how, set, previous);
  }
  sigset_t allowed = *set;
  // The caller's set is const, so a copy is filtered. A full set loses these four signals but
  // keeps SIGABRT, which may stay blocked because abort() unblocks it itself.
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&allowed, signal);
  return real(how, &allowed, previous);
}

}  // namespace

bool IsCrashSignal(int signal) { return IsSynchronousFaultSignal(signal) || signal == SIGABRT; }

int RealSigaction(int signal, const struct sigaction* action, struct sigaction* previous) {
  using SigactionRoutine = int (*)(int, const struct sigaction*, struct sigaction*);
  auto real = reinterpret_cast<SigactionRoutine>(Real(kSigaction));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(signal, action, previous);
}

// The release store pairs with the acquire loads in Guards and SetMask. Arming does not touch
// masks already in force: a thread that blocked a fault signal earlier keeps it blocked until it
// changes its mask.
void ArmCrashGuard() { g_armed.store(true, std::memory_order_release); }

}  // namespace crash

// The definitions the dynamic linker prefers to the C library's.
extern "C" {

__sighandler_t bsd_signal(int signal, __sighandler_t handler) noexcept;

int sigaction(int signal, const struct sigaction* action, struct sigaction* previous) noexcept {
  // A query with a null action passes through even when armed, so it reports the handler really
  // installed.
  if (action != nullptr && crash::Guards(signal)) {
    if (previous != nullptr) {
      // Clearing the whole structure gives the caller an empty mask and no flags instead of
      // leftover bytes. Handing it back later to restore the old handler is dropped in the same
      // way.
      std::memset(previous, 0, sizeof *previous);
      previous->sa_handler = SIG_DFL;
    }
    return 0;
  }
  return crash::RealSigaction(signal, action, previous);
}

__sighandler_t signal(int signal, __sighandler_t handler) noexcept {
  return crash::SetHandler(crash::kSignal, signal, handler);
}

__sighandler_t bsd_signal(int signal, __sighandler_t handler) noexcept {
  return crash::SetHandler(crash::kBsdSignal, signal, handler);
}

__sighandler_t sysv_signal(int signal, __sighandler_t handler) noexcept {
  return crash::SetHandler(crash::kSysvSignal, signal, handler);
}

__sighandler_t __sysv_signal(int signal, __sighandler_t handler) noexcept {
  return crash::SetHandler(crash::kSysvSignalAlias, signal, handler);
}

__sighandler_t ssignal(int signal, __sighandler_t handler) noexcept {
  return crash::SetHandler(crash::kSsignal, signal, handler);
}

__sighandler_t sigset(int signal, __sighandler_t disposition) noexcept {
  return crash::SetHandler(crash::kSigset, signal, disposition);
}

int sigprocmask(int how, const sigset_t* set, sigset_t* previous) noexcept {
  return crash::SetMask(crash::kSigprocmask, how, set, previous);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* previous) noexcept {
  return crash::SetMask(crash::kPthreadSigmask, how, set, previous);
}

}  // extern "C"
