#pragma once
// The minidump of a crash in the public MDMP format: system information, process id and times,
// the exception with the faulting thread's registers, that thread with its stack memory, the
// code around the faulting instruction, and the loaded modules with their build ids. Only the
// faulting thread is recorded: the others run on during the write, so their registers could
// not be read consistently without stopping them.
//
// Async-signal-safe: it writes through a DumpFile and reads memory only with system calls.

#include <sys/ucontext.h>

#include <cstdint>
#include <span>

#include "bridge/support/crash/dump_file.h"
#include "bridge/support/crash/fault.h"
#include "bridge/support/crash/maps.h"
#include "bridge/support/crash/minidump_format.h"
#include "bridge/support/crash/system_facts.h"

namespace crash {

struct MinidumpInput {
  const CrashFault* fault = nullptr;
  std::span<const LoadedModule> modules;
  const LoadedModule* faultingModule = nullptr;  // may be null
  MemoryRange stack;
  const SystemFacts* system = nullptr;
  uint32_t processId = 0;
  uint32_t crashTime = 0;         // Unix seconds
  uint32_t processStartTime = 0;  // Unix seconds
  uint32_t userSeconds = 0;
  uint32_t kernelSeconds = 0;
  std::span<char16_t> nameScratch;  // room for the longest module name in UTF-16
};

// False when a write failed; the caller then removes the file.
bool WriteMinidump(const MinidumpInput& input, DumpFile& file);

// The registers of a signal frame in the dump's x86-64 layout.
minidump::CONTEXT_AMD64 ContextFromSignal(const ucontext_t& context);

}  // namespace crash
