/*
 * Lays pieces of a file one after another: they gather in the caller's buffer, and Flush hands
 * them to the descriptor when the buffer is full, before process memory is written directly, or at
 * Finish. m_offset counts buffered and written bytes together, so an RVA is known before its data
 * reaches the file. The first failure sets m_failed, which stays set and turns later writes into
 * no-ops.
 */
#include "bridge/support/crash/dump_file.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace crash {
namespace {

constexpr uint64_t kPageSize = 4096;
constexpr uint8_t kZeros[kPageSize] = {};
constexpr uint64_t kMaxFileSize = std::numeric_limits<uint32_t>::max();

// Any memory of the process goes straight to the kernel, past the C library's wrapper, which a
// memory checker would intercept to inspect the bytes.
ssize_t WriteMemory(int fd, uint64_t address, size_t size) {
  return static_cast<ssize_t>(syscall(SYS_write, fd, address, size));
}

}  // namespace

uint32_t DumpFile::Append(const void* data, size_t size) {
  const uint32_t rva = Offset();
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0 && !m_failed) {
    if (m_used == m_buffer.size() && !Flush()) break;
    const size_t piece = std::min(size, m_buffer.size() - m_used);
    std::memcpy(m_buffer.data() + m_used, bytes, piece);
    m_used += piece;
    m_offset += piece;
    bytes += piece;
    size -= piece;
  }
  // An RVA has 32 bits. Beyond 4294967295 bytes Offset would wrap and records would point at the
  // wrong place, so the whole dump counts as failed.
  if (m_offset > kMaxFileSize) m_failed = true;
  return rva;
}

uint32_t DumpFile::Reserve(size_t size) {
  const uint32_t rva = Offset();
  AppendZeros(size);
  return rva;
}

void DumpFile::AppendZeros(size_t size) {
  while (size > 0 && !m_failed) {
    const size_t piece = std::min<size_t>(size, sizeof kZeros);
    Append(kZeros, piece);
    size -= piece;
  }
}

uint32_t DumpFile::AppendMemory(uint64_t address, size_t size) {
  const uint32_t rva = Offset();
  // The buffered bytes come earlier in the file than this memory, so they must go out before the
  // direct writes.
  if (!Flush()) return rva;
  while (size > 0 && !m_failed) {
    const ssize_t written = WriteMemory(m_fd, address, size);
    if (written > 0) {
      address += static_cast<uint64_t>(written);
      size -= static_cast<size_t>(written);
      m_offset += static_cast<uint64_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EFAULT) {
      // The page at this address cannot be read. Zeros stand in for the rest of it and the loop
      // goes on at the next page: for address 0x1F00 and a large size, the gap is 4096 - 3840 =
      // 256 bytes.
      const size_t gap = std::min<size_t>(size, kPageSize - address % kPageSize);
      if (!WriteAll(kZeros, gap)) break;
      m_offset += gap;
      address += gap;
      size -= gap;
      continue;
    }
    m_failed = true;
  }
  if (m_offset > kMaxFileSize) m_failed = true;
  return rva;
}

void DumpFile::AlignTo(size_t alignment) {
  // At offset 13 with alignment 8 the misalignment is 5, so 3 zeros bring the offset to 16.
  const size_t misalignment = m_offset % alignment;
  if (misalignment != 0) AppendZeros(alignment - misalignment);
}

void DumpFile::WriteAt(uint32_t rva, const void* data, size_t size) {
  if (m_failed) return;
  const uint64_t bufferStart = m_offset - m_used;
  // A record still wholly in the buffer is patched there. Otherwise some of it is already in the
  // file, so the rest is flushed and pwrite changes it without moving the position that the
  // sequential writes rely on.
  if (rva >= bufferStart && rva + size <= m_offset) {
    std::memcpy(m_buffer.data() + (rva - bufferStart), data, size);
    return;
  }
  if (!Flush()) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = pwrite(m_fd, bytes, size, rva);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      m_failed = true;
      return;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
    rva += static_cast<uint32_t>(written);
  }
}

bool DumpFile::Finish() { return Flush() && !m_failed; }

bool DumpFile::Flush() {
  if (m_failed) return false;
  if (m_used == 0) return true;
  if (!WriteAll(m_buffer.data(), m_used)) return false;
  m_used = 0;
  return true;
}

bool DumpFile::WriteAll(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = write(m_fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      m_failed = true;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace crash
