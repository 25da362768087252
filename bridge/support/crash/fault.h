#pragma once
// What the crash log and the dump say about one fault, taken from the signal the kernel
// delivered. The signal number stands for the exception code and si_code for the flags. The
// exception address is where the faulting instruction lies; for memory faults the two
// parameters are the kind of access (0 read, 1 write, 8 execute) and the data address.
//
// Plain value; DescribeFault is pure and async-signal-safe.

#include <signal.h>
#include <sys/types.h>
#include <sys/ucontext.h>

#include <cstdint>

namespace crash {

struct CrashFault {
  int signal = 0;
  int code = 0;
  pid_t threadId = 0;
  uint64_t instructionAddress = 0;
  uint64_t stackPointer = 0;
  uint32_t parameterCount = 0;
  uint64_t parameters[2] = {0, 0};
  const ucontext_t* context = nullptr;  // the faulting thread's registers; owned by the kernel frame
};

CrashFault DescribeFault(int signal, const siginfo_t& info, const ucontext_t* context, pid_t threadId);

}  // namespace crash
