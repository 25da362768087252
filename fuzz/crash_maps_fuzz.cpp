// The crash handler's scan of the kernel's mapping list, and the ELF note reader, over any
// bytes. Input: one byte for the size of the pieces the text arrives in, 8 bytes of faulting
// instruction address and 8 of stack pointer (little-endian), then the maps text. Checks what
// the dump relies on: the same result however the text is split, modules that fit their
// storage and hold the addresses said, and a stack range within its cap.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "bridge/support/crash/elf.h"
#include "bridge/support/crash/maps.h"
#include "fuzz/fuzz_target.h"

namespace {

using crash::LoadedModule;
using crash::ModuleScan;

constexpr uint64_t kStackCap = 0x10000;

void Require(bool condition) {
  if (!condition) std::abort();
}

uint64_t Le64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

struct Scan {
  LoadedModule modules[16];
  char names[1024];
  ModuleScan scan;

  Scan(uint64_t instruction, uint64_t stackPointer, std::string_view text, size_t piece)
      : scan(modules, names, instruction, stackPointer) {
    for (size_t at = 0; at < text.size(); at += piece) scan.Feed(text.substr(at, piece));
    scan.Finish();
  }
};

bool Same(const LoadedModule& a, const LoadedModule& b) {
  return a.start == b.start && a.end == b.end && a.path == b.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  const size_t piece = data[0] % 64 + 1;
  const uint64_t instruction = Le64(data + 1);
  const uint64_t stackPointer = Le64(data + 9);
  const std::string_view text(reinterpret_cast<const char*>(data + 17), size - 17);

  const Scan whole(instruction, stackPointer, text, text.size() + 1);
  const Scan split(instruction, stackPointer, text, piece);

  const auto modules = whole.scan.Modules();
  Require(modules.size() == split.scan.Modules().size());
  Require(whole.scan.Truncated() == split.scan.Truncated());
  for (size_t i = 0; i < modules.size(); ++i) {
    const LoadedModule& module = modules[i];
    Require(Same(module, split.scan.Modules()[i]));
    Require(module.start <= module.end);
    Require(!module.path.empty());
    Require(module.path.data() >= whole.names && module.path.data() + module.path.size() <= whole.names + sizeof whole.names);
  }

  const LoadedModule* faulting = whole.scan.FaultingModule();
  Require((faulting == nullptr) == (split.scan.FaultingModule() == nullptr));
  if (faulting != nullptr) {
    Require(Same(*faulting, *split.scan.FaultingModule()));
    Require(faulting->start <= instruction && instruction < faulting->end);
  }

  const crash::MemoryRange stack = whole.scan.Stack(kStackCap);
  const crash::MemoryRange splitStack = split.scan.Stack(kStackCap);
  Require(stack.start == splitStack.start && stack.size == splitStack.size);
  Require(stack.size <= kStackCap);
  if (stack.size > 0) Require(stack.start >= stackPointer);

  uint8_t id[crash::kMaxBuildIdSize];
  const auto bytes = std::span(data, size);
  Require(crash::FindGnuBuildId(bytes, 4, id) <= sizeof id);
  Require(crash::FindGnuBuildId(bytes, 8, id) <= sizeof id);
  return 0;
}
