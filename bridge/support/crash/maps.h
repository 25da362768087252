#pragma once
// The loaded objects of the process and the faulting thread's stack, read from the lines of
// /proc/self/maps at crash time. Reading the kernel's list in the handler (open and read only)
// keeps the table current after dlopen and dlclose without any lock the faulting thread might
// hold; the parser below is pure and bounded, so it can also be fed any bytes.
//
// A loaded object is a run of consecutive mappings of one file (or the vDSO) of which at least
// one is executable; its range runs from its first mapping to the end of its last.
//
// Thread: ModuleScan is used by one thread; the storage it fills belongs to the caller and its
// module names point into that storage and into the scan itself, so the scan does not move.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace crash {

struct MapsEntry {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  uint64_t inode = 0;
  bool readable = false;
  bool executable = false;
  std::string_view path;  // empty for anonymous memory
};

// One line of the maps file without its line feed. False when the line is malformed.
bool ParseMapsLine(std::string_view line, MapsEntry& entry);

struct LoadedModule {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string_view path;
};

struct MemoryRange {
  uint64_t start = 0;
  uint64_t size = 0;
};

class ModuleScan {
 public:
  static constexpr size_t kMaxPath = 4096 + 64;

  // Modules go to `modules` with their names in `names`; the module holding `instruction` and
  // the readable memory at `stackPointer` are found whether or not the table has room.
  ModuleScan(std::span<LoadedModule> modules, std::span<char> names, uint64_t instruction,
             uint64_t stackPointer);
  ModuleScan(const ModuleScan&) = delete;
  ModuleScan& operator=(const ModuleScan&) = delete;

  // Bytes of the maps file, split anywhere.
  void Feed(std::string_view bytes);
  void Finish();

  std::span<const LoadedModule> Modules() const { return m_modules.first(m_moduleCount); }
  // Some module did not fit in the table or its name did not fit.
  bool Truncated() const { return m_truncated; }
  const LoadedModule* FaultingModule() const { return m_faultingFound ? &m_faulting : nullptr; }
  // The stack from the stack pointer up, at most maxSize bytes; when the stack pointer has run
  // past its stack (an overflow), the readable memory just above it.
  MemoryRange Stack(uint64_t maxSize) const;

 private:
  void OnLine(std::string_view line);
  void OnEntry(const MapsEntry& entry);
  void OpenGroup(const MapsEntry& entry);
  void CloseGroup();

  std::span<LoadedModule> m_modules;
  std::span<char> m_names;
  size_t m_moduleCount = 0;
  size_t m_namesUsed = 0;
  bool m_truncated = false;

  uint64_t m_instruction;
  uint64_t m_stackPointer;
  LoadedModule m_faulting;
  bool m_faultingFound = false;
  char m_faultingPath[kMaxPath];

  // The run of mappings of one file being collected.
  bool m_groupOpen = false;
  bool m_groupExecutable = false;
  uint64_t m_groupStart = 0;
  uint64_t m_groupEnd = 0;
  uint64_t m_groupInode = 0;
  size_t m_groupPathLength = 0;
  char m_groupPath[kMaxPath];

  MemoryRange m_stackMapping;  // readable mapping at or just above the stack pointer
  bool m_stackPointerInside = false;
  bool m_stackFound = false;

  char m_line[kMaxPath + 256];
  size_t m_lineLength = 0;
  bool m_lineTooLong = false;
};

}  // namespace crash
