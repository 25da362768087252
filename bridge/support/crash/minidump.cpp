/*
 * Writes a crash dump front to back through a DumpFile: space for the header, then the streams,
 * then the directory, and last the header itself, filled in at the start. Each append returns the
 * file position (rva) of what it wrote, and later records refer to earlier data by it, so data is
 * written before the record that points to it. Where records must lie side by side ahead of their
 * data, as in the module list, their space is reserved and patched afterwards.
 */
#include "bridge/support/crash/minidump.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "bridge/support/crash/elf.h"
#include "bridge/support/crash/text.h"

namespace crash {
namespace {

static_assert(std::endian::native == std::endian::little, "dump records are written as they lie in memory");

using namespace minidump;

// Must equal the number of directory entries WriteMinidump fills: it sizes the array there and is
// written to the header.
constexpr uint32_t kStreamCount = 6;
// Code bytes kept on each side of the faulting instruction.
constexpr uint64_t kCodeAround = 256;

// Writes the byte length, the UTF-16 units and a terminator that the length leaves out: "ab" gives
// a length of 4 followed by 6 bytes. The end may be off a 4-byte boundary, so callers align before
// the next record.
uint32_t AppendString(DumpFile& file, std::span<const char16_t> text) {
  const auto bytes = static_cast<uint32_t>(text.size() * sizeof(char16_t));
  const uint32_t rva = file.AppendRecord(bytes);
  file.Append(text.data(), bytes);
  const char16_t terminator = 0;
  file.AppendRecord(terminator);
  return rva;
}

MINIDUMP_SYSTEM_INFO SystemInfo(const SystemFacts& system, uint32_t descriptionRva) {
  MINIDUMP_SYSTEM_INFO info{};
  info.ProcessorArchitecture = kProcessorArchitectureAmd64;
  info.ProcessorLevel = system.processorLevel;
  info.ProcessorRevision = system.processorRevision;
  info.NumberOfProcessors = system.processors;
  info.MajorVersion = system.majorVersion;
  info.MinorVersion = system.minorVersion;
  info.BuildNumber = system.buildNumber;
  info.PlatformId = kPlatformIdLinux;
  info.CSDVersionRva = descriptionRva;
  std::copy(system.vendorId.begin(), system.vendorId.end(), info.Cpu.VendorId);
  info.Cpu.VersionInformation = system.versionInformation;
  info.Cpu.FeatureInformation = system.featureInformation;
  info.Cpu.AMDExtendedCpuFeatures = system.extendedFeatures;
  return info;
}

MINIDUMP_MISC_INFO MiscInfo(const MinidumpInput& input) {
  MINIDUMP_MISC_INFO info{};
  info.SizeOfInfo = sizeof info;
  // These flags tell a reader which of the fields below hold data.
  info.Flags1 = kMiscProcessId | kMiscProcessTimes;
  info.ProcessId = input.processId;
  info.ProcessCreateTime = input.processStartTime;
  info.ProcessUserTime = input.userSeconds;
  info.ProcessKernelTime = input.kernelSeconds;
  return info;
}

MINIDUMP_EXCEPTION_STREAM ExceptionStream(const CrashFault& fault, MINIDUMP_LOCATION_DESCRIPTOR context) {
  MINIDUMP_EXCEPTION_STREAM stream{};
  stream.ThreadId = static_cast<uint32_t>(fault.threadId);
  // The signal number and its code take the places where a Windows dump has the exception code and
  // flags.
  stream.ExceptionRecord.ExceptionCode = static_cast<uint32_t>(fault.signal);
  stream.ExceptionRecord.ExceptionFlags = static_cast<uint32_t>(fault.code);
  stream.ExceptionRecord.ExceptionAddress = fault.instructionAddress;
  stream.ExceptionRecord.NumberParameters = fault.parameterCount;
  for (uint32_t i = 0; i < fault.parameterCount && i < 2; ++i) {
    stream.ExceptionRecord.ExceptionInformation[i] = fault.parameters[i];
  }
  stream.ThreadContext = context;
  return stream;
}

// The code around the faulting instruction, kept within the module that holds it.
MemoryRange CodeAround(const MinidumpInput& input) {
  const LoadedModule* module = input.faultingModule;
  if (module == nullptr) return {};
  const uint64_t at = input.fault->instructionAddress;
  // Subtracting at most `at` itself keeps an address below 256 from wrapping. For a module
  // 0x1000-0x9000 and a fault at 0x1040, the range is 0x1000-0x1140: cut below by the module, full
  // above.
  const uint64_t start = std::max(module->start, at - std::min(at, kCodeAround));
  const uint64_t end = std::min(module->end, at + kCodeAround);
  return {start, end - start};
}

MINIDUMP_MODULE ModuleRecord(const LoadedModule& module, uint32_t nameRva, MINIDUMP_LOCATION_DESCRIPTOR cv) {
  MINIDUMP_MODULE record{};
  record.BaseOfImage = module.start;
  // The field has 32 bits, so a larger range is capped instead of wrapping to a small number.
  record.SizeOfImage = static_cast<uint32_t>(std::min<uint64_t>(module.end - module.start, UINT32_MAX));
  record.ModuleNameRva = nameRva;
  record.CvRecord = cv;
  // The file's last-write time stands in for the link time stamp; path is NUL-free for stat.
  char path[ModuleScan::kMaxPath + 1];
  const size_t length = std::min(module.path.size(), ModuleScan::kMaxPath);
  std::memcpy(path, module.path.data(), length);
  path[length] = '\0';
  struct stat status {};
  // When stat fails, the time stamp stays zero and the module is still listed.
  if (stat(path, &status) == 0) record.TimeDateStamp = static_cast<uint32_t>(status.st_mtime);
  return record;
}

// Lays out the count, then all fixed-size records together, then the names and build ids. A reader
// steps through the records by their size, so nothing may come between them; each one is patched
// in once its name and id have positions.
uint32_t AppendModuleList(const MinidumpInput& input, DumpFile& file) {
  const auto count = static_cast<uint32_t>(input.modules.size());
  const uint32_t listRva = file.AppendRecord(count);
  const uint32_t firstRecordRva = file.Reserve(count * sizeof(MINIDUMP_MODULE));
  for (uint32_t i = 0; i < count; ++i) {
    const LoadedModule& module = input.modules[i];
    const size_t units = Utf8ToUtf16(module.path, input.nameScratch);
    file.AlignTo(4);
    // The scratch buffer is shared by all modules, so the name has to reach the file before the
    // next conversion overwrites it.
    const uint32_t nameRva = AppendString(file, input.nameScratch.first(units));

    MINIDUMP_LOCATION_DESCRIPTOR cv{};
    uint8_t buildId[kMaxBuildIdSize];
    const size_t idLength = ReadBuildId(module.start, buildId);
    // Without a build id `cv` stays zero, meaning no CodeView record.
    if (idLength > 0) {
      file.AlignTo(4);
      cv.Rva = file.AppendRecord(kCvSignatureElfBuildId);
      file.Append(buildId, idLength);
      // The size covers signature and id: a 20-byte id gives 24.
      cv.DataSize = static_cast<uint32_t>(sizeof kCvSignatureElfBuildId + idLength);
    }
    const MINIDUMP_MODULE record = ModuleRecord(module, nameRva, cv);
    file.WriteAt(firstRecordRva + i * static_cast<uint32_t>(sizeof record), &record, sizeof record);
  }
  return listRva;
}

}  // namespace

// Fields that are not assigned here, such as the debug registers, stay zero, and ContextFlags
// names only the groups that were filled.
CONTEXT_AMD64 ContextFromSignal(const ucontext_t& context) {
  const auto& r = context.uc_mcontext.gregs;
  auto reg = [&](int index) { return static_cast<uint64_t>(r[index]); };
  CONTEXT_AMD64 out{};
  out.ContextFlags = kContextControl | kContextInteger | kContextSegments;
  out.Rax = reg(REG_RAX);
  out.Rcx = reg(REG_RCX);
  out.Rdx = reg(REG_RDX);
  out.Rbx = reg(REG_RBX);
  out.Rsp = reg(REG_RSP);
  out.Rbp = reg(REG_RBP);
  out.Rsi = reg(REG_RSI);
  out.Rdi = reg(REG_RDI);
  out.R8 = reg(REG_R8);
  out.R9 = reg(REG_R9);
  out.R10 = reg(REG_R10);
  out.R11 = reg(REG_R11);
  out.R12 = reg(REG_R12);
  out.R13 = reg(REG_R13);
  out.R14 = reg(REG_R14);
  out.R15 = reg(REG_R15);
  out.Rip = reg(REG_RIP);
  out.EFlags = static_cast<uint32_t>(reg(REG_EFL));
  // cs, gs and fs, and ss in the top half when the kernel saved it.
  const uint64_t segments = reg(REG_CSGSFS);
  // Each cast keeps the low 16 bits: 0x002B000000000033 gives cs 0x33, gs 0, fs 0 and ss 0x2B.
  out.SegCs = static_cast<uint16_t>(segments);
  out.SegGs = static_cast<uint16_t>(segments >> 16);
  out.SegFs = static_cast<uint16_t>(segments >> 32);
  out.SegSs = static_cast<uint16_t>(segments >> 48);
  // The floating-point flag is set only when there is a saved state to copy, so a reader does not
  // take the zeroed area for real registers.
  if (context.uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(*context.uc_mcontext.fpregs) == sizeof out.FltSave, "both are the FXSAVE image");
    std::memcpy(&out.FltSave, context.uc_mcontext.fpregs, sizeof out.FltSave);
    out.MxCsr = out.FltSave.MxCsr;
    out.ContextFlags |= kContextFloatingPoint;
  }
  return out;
}

// `input.fault` and `input.system` must not be null, as both are dereferenced unchecked; the
// fault's context and the faulting module may be.
bool WriteMinidump(const MinidumpInput& input, DumpFile& file) {
  const CrashFault& fault = *input.fault;
  // The header is reserved first because it must lie at the start, yet the directory position it
  // holds is known only at the end.
  const uint32_t headerRva = file.Reserve(sizeof(MINIDUMP_HEADER));
  MINIDUMP_DIRECTORY directory[kStreamCount] = {};
  uint32_t stream = 0;
  // The size is the distance from `rva` to the current end of the file, so this must run right
  // after the stream's last byte, before any alignment or further append.
  auto record = [&](uint32_t type, uint32_t rva) {
    directory[stream++] = {type, {file.Offset() - rva, rva}};
  };

  // The description is written ahead of the system record, which needs its position and whose
  // stream size must not include it.
  const uint32_t descriptionRva =
      AppendString(file, std::span(input.system->description).first(input.system->descriptionLength));
  file.AlignTo(8);
  uint32_t rva = file.AppendRecord(SystemInfo(*input.system, descriptionRva));
  record(kSystemInfoStream, rva);

  rva = file.AppendRecord(MiscInfo(input));
  record(kMiscInfoStream, rva);

  MINIDUMP_LOCATION_DESCRIPTOR context{};
  // Without a signal context the descriptor stays zero, and both thread and exception then point
  // to no registers.
  if (fault.context != nullptr) {
    file.AlignTo(16);
    context.DataSize = sizeof(CONTEXT_AMD64);
    context.Rva = file.AppendRecord(ContextFromSignal(*fault.context));
  }

  file.AlignTo(16);
  MINIDUMP_MEMORY_DESCRIPTOR stack{input.stack.start, {static_cast<uint32_t>(input.stack.size), 0}};
  // The stack bytes are written once; the thread record and the memory list both refer to them
  // through this descriptor.
  stack.Memory.Rva = file.AppendMemory(input.stack.start, input.stack.size);
  const MemoryRange codeRange = CodeAround(input);
  file.AlignTo(16);
  MINIDUMP_MEMORY_DESCRIPTOR code{codeRange.start, {static_cast<uint32_t>(codeRange.size), 0}};
  code.Memory.Rva = file.AppendMemory(codeRange.start, codeRange.size);

  file.AlignTo(8);
  MINIDUMP_THREAD thread{};
  thread.ThreadId = static_cast<uint32_t>(fault.threadId);
  thread.Stack = stack;
  thread.ThreadContext = context;
  const uint32_t threadCount = 1;
  rva = file.AppendRecord(threadCount);
  file.AppendRecord(thread);
  record(kThreadListStream, rva);

  // The exception shares the thread's register record instead of storing a second copy.
  rva = file.AppendRecord(ExceptionStream(fault, context));
  record(kExceptionStream, rva);

  // The code range is empty when no module holds the fault, and the list then has the stack alone.
  const uint32_t rangeCount = codeRange.size > 0 ? 2 : 1;
  rva = file.AppendRecord(rangeCount);
  file.AppendRecord(stack);
  if (rangeCount == 2) file.AppendRecord(code);
  record(kMemoryListStream, rva);

  file.AlignTo(8);
  rva = AppendModuleList(input, file);
  // The list's size counts its records only, not the names behind them.
  directory[stream++] = {kModuleListStream,
                         {static_cast<uint32_t>(sizeof(uint32_t) + input.modules.size() * sizeof(MINIDUMP_MODULE)), rva}};

  file.AlignTo(4);
  const uint32_t directoryRva = file.Append(directory, sizeof directory);

  MINIDUMP_HEADER header{};
  header.Signature = kSignature;
  header.Version = kVersion;
  header.NumberOfStreams = kStreamCount;
  header.StreamDirectoryRva = directoryRva;
  header.TimeDateStamp = input.crashTime;
  // Only now are all the header's values known; WriteAt puts them into the space reserved at the
  // start.
  file.WriteAt(headerRva, &header, sizeof header);
  return file.Finish();
}

}  // namespace crash
