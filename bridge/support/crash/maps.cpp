/*
 * Rebuilds lines from arbitrary chunks of maps text, parses each into a MapsEntry and folds
 * neighbouring entries of one file into a group. Feed drives OnLine and OnEntry; a group becomes a
 * module in CloseGroup, once a differing mapping or Finish ends it. Finish must therefore be
 * called before the results are read, or the last module is missing. The stack is picked out of
 * the same entries on the way, before grouping.
 */
#include "bridge/support/crash/maps.h"

#include <algorithm>
#include <cstring>

namespace crash {
namespace {

// How far above a stack pointer that left its stack the stack may begin: the kernel keeps a
// 1 MiB gap below a growing stack.
constexpr uint64_t kMaxStackGap = 2u << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Skips leading blanks, returns the next word and leaves `rest` at the blank behind it. At the end
// of the line the field is empty, which the parsers below reject.
std::string_view NextField(std::string_view& rest) {
  size_t begin = 0;
  while (begin < rest.size() && IsSpace(rest[begin])) ++begin;
  size_t end = begin;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  std::string_view field = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return field;
}

bool ParseHex(std::string_view text, uint64_t& value) {
  // Sixteen hex digits fill 64 bits exactly, so the shift below cannot push a digit out.
  if (text.empty() || text.size() > 16) return false;
  value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  return true;
}

bool ParseDecimal(std::string_view text, uint64_t& value) {
  // Nineteen nines are still below 2^64, so the sum cannot overflow; a twentieth digit could.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool IsLoadedObjectName(std::string_view path) { return path.starts_with('/') || path == "[vdso]"; }

}  // namespace

bool ParseMapsLine(std::string_view line, MapsEntry& entry) {
  std::string_view rest = line;
  const std::string_view range = NextField(rest);
  const std::string_view perms = NextField(rest);
  const std::string_view offset = NextField(rest);
  const std::string_view device = NextField(rest);
  const std::string_view inode = NextField(rest);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos || perms.size() != 4 || device.empty()) return false;
  MapsEntry parsed;
  if (!ParseHex(range.substr(0, dash), parsed.start) || !ParseHex(range.substr(dash + 1), parsed.end) ||
      parsed.end < parsed.start || !ParseHex(offset, parsed.offset) || !ParseDecimal(inode, parsed.inode)) {
    return false;
  }
  // The permissions look like "r-xp": position 0 is read, position 2 is execute.
  parsed.readable = perms[0] == 'r';
  parsed.executable = perms[2] == 'x';
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  // The path is all that remains, not one more field, so "/opt/my app/lib.so" keeps its space. It
  // points into `line` and lives only as long as that buffer.
  parsed.path = rest;
  entry = parsed;
  return true;
}

ModuleScan::ModuleScan(std::span<LoadedModule> modules, std::span<char> names, uint64_t instruction,
                       uint64_t stackPointer)
    : m_modules(modules), m_names(names), m_instruction(instruction), m_stackPointer(stackPointer) {}

void ModuleScan::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    if (!m_lineTooLong) {
      if (piece.size() > sizeof(m_line) - m_lineLength) {
        m_lineTooLong = true;  // no real maps line is this long; skip it whole
      } else {
        std::memcpy(m_line + m_lineLength, piece.data(), piece.size());
        m_lineLength += piece.size();
      }
    }
    // Without a line feed the piece stays in m_line, and the next Feed call continues it.
    if (newline == std::string_view::npos) return;
    if (!m_lineTooLong) OnLine(std::string_view(m_line, m_lineLength));
    m_lineLength = 0;
    m_lineTooLong = false;
    bytes.remove_prefix(newline + 1);
  }
}

void ModuleScan::Finish() {
  if (m_lineLength > 0 && !m_lineTooLong) OnLine(std::string_view(m_line, m_lineLength));
  m_lineLength = 0;
  m_lineTooLong = false;
  CloseGroup();
}

void ModuleScan::OnLine(std::string_view line) {
  MapsEntry entry;
  if (ParseMapsLine(line, entry)) OnEntry(entry);
}

void ModuleScan::OnEntry(const MapsEntry& entry) {
  // The kernel lists mappings by rising address, so the first readable one ending above the stack
  // pointer is the candidate. If it starts higher, it counts only within kMaxStackGap; an
  // unreadable guard area is passed over.
  if (entry.readable && !m_stackFound && entry.end > m_stackPointer) {
    if (entry.start <= m_stackPointer) {
      m_stackMapping = {entry.start, entry.end - entry.start};
      m_stackPointerInside = true;
      m_stackFound = true;
    } else if (entry.start - m_stackPointer <= kMaxStackGap) {
      m_stackMapping = {entry.start, entry.end - entry.start};
      m_stackFound = true;
    }
  }

  // A hole between two mappings of the same file does not split the group, but any other mapping
  // in between does, even an anonymous one.
  const bool sameFile = m_groupOpen && entry.inode == m_groupInode && entry.start >= m_groupEnd &&
                        entry.path == std::string_view(m_groupPath, m_groupPathLength);
  if (sameFile) {
    m_groupEnd = entry.end;
    m_groupExecutable = m_groupExecutable || entry.executable;
    return;
  }
  CloseGroup();
  if (IsLoadedObjectName(entry.path) && entry.path.size() <= sizeof(m_groupPath)) OpenGroup(entry);
}

void ModuleScan::OpenGroup(const MapsEntry& entry) {
  m_groupOpen = true;
  m_groupExecutable = entry.executable;
  m_groupStart = entry.start;
  m_groupEnd = entry.end;
  m_groupInode = entry.inode;
  m_groupPathLength = entry.path.size();
  std::memcpy(m_groupPath, entry.path.data(), entry.path.size());
}

void ModuleScan::CloseGroup() {
  if (!m_groupOpen) return;
  m_groupOpen = false;
  // Files mapped only as data end here and never reach the module table.
  if (!m_groupExecutable) return;
  const std::string_view path(m_groupPath, m_groupPathLength);

  // This comes before the room check so that a full table cannot hide the faulting module. The
  // path gets its own copy because m_groupPath is overwritten by the next group.
  if (!m_faultingFound && m_groupStart <= m_instruction && m_instruction < m_groupEnd) {
    std::memcpy(m_faultingPath, path.data(), path.size());
    m_faulting = {m_groupStart, m_groupEnd, std::string_view(m_faultingPath, path.size())};
    m_faultingFound = true;
  }

  if (m_moduleCount == m_modules.size() || path.size() > m_names.size() - m_namesUsed) {
    m_truncated = true;
    return;
  }
  // Names are packed back to back without terminators; only the string_view knows where each one
  // ends.
  char* name = m_names.data() + m_namesUsed;
  std::memcpy(name, path.data(), path.size());
  m_namesUsed += path.size();
  m_modules[m_moduleCount++] = {m_groupStart, m_groupEnd, std::string_view(name, path.size())};
}

// With the stack pointer at 0x5000 inside a mapping 0x4000-0x9000, the result starts at 0x5000
// with 0x4000 bytes, or maxSize if that is less.
MemoryRange ModuleScan::Stack(uint64_t maxSize) const {
  if (!m_stackFound) return {};
  const uint64_t start = m_stackPointerInside ? m_stackPointer : m_stackMapping.start;
  const uint64_t end = m_stackMapping.start + m_stackMapping.size;
  return {start, std::min(end - start, maxSize)};
}

}  // namespace crash
