// A program that installs the crash handler and then faults on purpose in the way its command
// line names, for the crash tests to examine what it leaves behind:
//   crash_child <install-folder> <mode> [plugin] [--file-size-limit N]
// It prints "function 0x<address>" for the function that faults (where one of ours does) and
// exits with 3 when a check of its own fails before the fault.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/support/crash/handler.h"
#include "platform/time.h"

namespace {

constexpr int kCheckFailed = 3;

int* volatile g_nowhere = nullptr;
volatile int g_zero = 0;
volatile int g_one = 1;
volatile bool g_recurse = true;
std::string g_folder;

void Say(const std::string& line) {
  const std::string text = line + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) _exit(kCheckFailed);
}

void SayFunction(const void* address) {
  char text[64];
  std::snprintf(text, sizeof text, "function 0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(address)));
  Say(text);
}

[[noreturn]] void Fail(const char* what) {
  Say(std::string("check failed: ") + what);
  _exit(kCheckFailed);
}

[[gnu::noinline]] void NullWrite() { *g_nowhere = 1; }

[[gnu::noinline]] int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_recurse) return Recurse(depth + 1) + frame[0];
  return frame[0];
}

[[gnu::noinline]] int DivideByZero() { return g_one / g_zero; }

[[gnu::noinline]] void IllegalInstruction() { __builtin_trap(); }

[[gnu::noinline]] int ReadPastFile(const volatile char* mapped) { return mapped[0]; }

// A jump, not a call through a pointer, which checking builds would inspect first.
[[gnu::noinline]] void JumpNowhere() {
  const uintptr_t nowhere = 0x10;
  asm volatile("jmp *%0" : : "r"(nowhere));
}

int BusError() {
  const std::string path = g_folder + "/empty-mapped-file";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Fail("open mapped file");
  void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) Fail("mmap");
  SayFunction(reinterpret_cast<const void*>(&ReadPastFile));
  return ReadPastFile(static_cast<const volatile char*>(mapped));
}

// Every way of replacing the handler or blocking the fault signals must leave it working.
void ReplaceHandlers() {
  if (signal(SIGSEGV, SIG_DFL) != SIG_DFL) Fail("signal reported a previous handler");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  previous.sa_handler = reinterpret_cast<void (*)(int)>(&NullWrite);
  if (sigaction(SIGSEGV, &ignore, &previous) != 0 || previous.sa_handler != SIG_DFL) {
    Fail("sigaction reported a previous handler");
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  sigset(SIGSEGV, SIG_HOLD);
#pragma GCC diagnostic pop
  sigset_t all;
  sigfillset(&all);
  if (pthread_sigmask(SIG_BLOCK, &all, nullptr) != 0) Fail("pthread_sigmask");
  sigprocmask(SIG_BLOCK, &all, nullptr);
  struct sigaction current {};
  if (sigaction(SIGSEGV, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) == 0) {
    Fail("the crash handler is gone");
  }
  sigset_t blocked;
  pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
  if (sigismember(&blocked, SIGSEGV) != 0) Fail("SIGSEGV is blocked");
}

void FaultInPlugin(const char* path) {
  void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) Fail("dlopen");
  auto fault = reinterpret_cast<void (*)()>(dlsym(plugin, "crash_plugin_fault"));
  if (fault == nullptr) Fail("dlsym");
  SayFunction(reinterpret_cast<const void*>(fault));
  fault();
}

// The main thread faults at once; a second thread faults when a byte arrives on stdin, which
// the test sends while the main thread is held up writing its report.
void FaultWithSecondThreadStandingBy() {
  std::thread second([] {
    char byte = 0;
    if (read(STDIN_FILENO, &byte, 1) == 1) NullWrite();
  });
  second.detach();
  SayFunction(reinterpret_cast<const void*>(&NullWrite));
  NullWrite();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  g_folder = argv[1];
  const std::string_view mode = argv[2];
  const char* plugin = argc > 3 && argv[3][0] != '-' ? argv[3] : nullptr;
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "--file-size-limit") continue;
    const rlimit limit{std::strtoul(argv[i + 1], nullptr, 10), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
  }

  if (!InstallCrashHandler(g_folder, platform::GetLocalTime())) Fail("install");

  if (mode == "null-write") {
    SayFunction(reinterpret_cast<const void*>(&NullWrite));
    NullWrite();
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "uncaught-exception") {
    throw std::runtime_error("thrown on purpose");
  } else if (mode == "stack-overflow") {
    SayFunction(reinterpret_cast<const void*>(&Recurse));
    Recurse(0);
  } else if (mode == "thread-stack-overflow") {
    SayFunction(reinterpret_cast<const void*>(&Recurse));
    // A thread started after the installation has its alternate stack without asking.
    std::thread([] { Recurse(0); }).join();
  } else if (mode == "divide-by-zero") {
    SayFunction(reinterpret_cast<const void*>(&DivideByZero));
    DivideByZero();
  } else if (mode == "illegal-instruction") {
    SayFunction(reinterpret_cast<const void*>(&IllegalInstruction));
    IllegalInstruction();
  } else if (mode == "bus-error") {
    BusError();
  } else if (mode == "wild-jump") {
    JumpNowhere();
  } else if (mode == "replaced-handlers") {
    ReplaceHandlers();
    SayFunction(reinterpret_cast<const void*>(&NullWrite));
    NullWrite();
  } else if (mode == "plugin" && plugin != nullptr) {
    FaultInPlugin(plugin);
  } else if (mode == "second-thread") {
    FaultWithSecondThreadStandingBy();
  } else {
    return 2;
  }
  Fail("still running after the fault");
}
