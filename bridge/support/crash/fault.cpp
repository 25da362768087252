/*
 * Condenses a signal, its siginfo and the x86-64 registers saved with it into a CrashFault;
 * without a context the addresses stay 0 and the access counts as a read.
 */
#include "bridge/support/crash/fault.h"

namespace crash {
namespace {

constexpr uint64_t kPageFaultTrap = 14;
constexpr uint64_t kPageFaultWrite = 1u << 1;
constexpr uint64_t kPageFaultFetch = 1u << 4;

uint64_t AccessKind(const ucontext_t* context) {
  if (context == nullptr) return 0;
  const auto& regs = context->uc_mcontext.gregs;
  // The error code holds the access bits only for a page fault; after another trap it means
  // something else, so the kind stays 0.
  if (static_cast<uint64_t>(regs[REG_TRAPNO]) != kPageFaultTrap) return 0;
  const auto error = static_cast<uint64_t>(regs[REG_ERR]);
  if ((error & kPageFaultFetch) != 0) return 8;
  return (error & kPageFaultWrite) != 0 ? 1 : 0;
}

}  // namespace

CrashFault DescribeFault(int signal, const siginfo_t& info, const ucontext_t* context, pid_t threadId) {
  CrashFault fault;
  fault.signal = signal;
  fault.code = info.si_code;
  fault.threadId = threadId;
  fault.context = context;
  if (context != nullptr) {
    fault.instructionAddress = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
    fault.stackPointer = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
  }
  // Only faults the kernel raised itself (si_code > 0) carry a data address.
  const bool memoryFault = (signal == SIGSEGV || signal == SIGBUS) && info.si_code > 0;
  // A SIGSEGV sent with kill has si_code 0, so it gets no parameters, and si_addr is not read.
  if (memoryFault) {
    fault.parameterCount = 2;
    fault.parameters[0] = AccessKind(context);
    fault.parameters[1] = reinterpret_cast<uint64_t>(info.si_addr);
  }
  return fault;
}

}  // namespace crash
