#include "bridge/support/crash/handler.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>

#include "bridge/support/crash/fault.h"
#include "bridge/support/crash/guard.h"
#include "bridge/support/crash/reporter.h"
#include "bridge/support/crash/thread_start.h"

namespace {

constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAlternateStackSize = 128 * 1024;
// How long a second faulting thread waits for the writer before ending the process itself.
constexpr time_t kWriterGraceSeconds = 30;

// Filled by InstallCrashHandler before the handler is armed; then used by the writer alone, but
// for AbandonDump, which a thread that gave up waiting for the writer may call.
constinit crash::CrashReporter g_reporter;
// Thread id of the thread writing the crash report; set once, never cleared.
std::atomic<pid_t> g_writer{0};

bool g_installCalled = false;  // main thread, at start-up
bool g_installed = false;

[[noreturn]] void WaitForWriter() {
  timespec left{kWriterGraceSeconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  g_reporter.AbandonDump();  // a dump cut short would not be readable
  _exit(1);
}

void OnCrashSignal(int signal, siginfo_t* info, void* context) {
  const pid_t self = gettid();
  pid_t writer = 0;
  if (!g_writer.compare_exchange_strong(writer, self)) {
    if (writer != self) WaitForWriter();
    g_reporter.AbandonDump();
    _exit(1);
  }
  g_reporter.Write(crash::DescribeFault(signal, *info, static_cast<const ucontext_t*>(context), self));
  _exit(1);
}

// The calling thread's alternate signal stack, with a guard page below it.
class AlternateStack {
 public:
  AlternateStack() = default;
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;
  ~AlternateStack() {
    if (m_mapping == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(m_mapping, m_mappingSize);
  }

  bool Arm() {
    if (m_mapping != nullptr) return true;
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const long minimum = sysconf(_SC_MINSIGSTKSZ);
    size_t size = std::max(kAlternateStackSize, static_cast<size_t>(std::max(minimum, 0L)) * 4);
    size = (size + page - 1) / page * page;
    void* mapping = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
      munmap(mapping, size + page);
      return false;
    }
    m_mapping = mapping;
    m_mappingSize = size + page;
    return true;
  }

 private:
  void* m_mapping = nullptr;
  size_t m_mappingSize = 0;
};

thread_local AlternateStack t_alternateStack;

}  // namespace

bool ArmCrashStackForThread() { return t_alternateStack.Arm(); }

bool InstallCrashHandler(const std::filesystem::path& installFolder, const platform::SYSTEMTIME& processStart) {
  if (g_installCalled) return g_installed;
  g_installCalled = true;
  if (!g_reporter.Prepare(installFolder, processStart)) return false;
  // Without it only a stack overflow on this thread goes uncaught.
  ArmCrashStackForThread();

  struct sigaction action {};
  action.sa_sigaction = OnCrashSignal;
  // No deferral, so that a fault inside the handler reaches it (and ends the process) instead
  // of the kernel's default; every other signal waits until the process has ended.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigfillset(&action.sa_mask);
  sigset_t crashSignals;
  sigemptyset(&crashSignals);
  for (int signal : kHandledSignals) {
    sigdelset(&action.sa_mask, signal);
    sigaddset(&crashSignals, signal);
  }
  for (int signal : kHandledSignals) {
    if (crash::RealSigaction(signal, &action, nullptr) != 0) return false;
  }
  pthread_sigmask(SIG_UNBLOCK, &crashSignals, nullptr);
  // Prints the uncaught exception, then aborts into the handler.
  std::set_terminate(__gnu_cxx::__verbose_terminate_handler);
  crash::ArmCrashGuard();
  crash::ArmStacksForNewThreads();
  g_installed = true;
  return true;
}
