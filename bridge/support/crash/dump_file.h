#pragma once
// Sequential writer of a dump file through a buffer the caller owns, for use inside a signal
// handler (write and pwrite only). Each piece returns the file offset (RVA) it landed at;
// records that refer to later pieces are reserved first and filled in with WriteAt. Memory of
// the process is written from where it lies: write(2) reports a page that is gone instead of
// faulting, and such pages become zeros so every offset stays right.
//
// Thread: one thread; the file descriptor and the buffer belong to the caller.

#include <cstddef>
#include <cstdint>
#include <span>

namespace crash {

class DumpFile {
 public:
  DumpFile(int fd, std::span<uint8_t> buffer) : m_fd(fd), m_buffer(buffer) {}
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;

  uint32_t Append(const void* data, size_t size);
  template <typename Record>
  uint32_t AppendRecord(const Record& record) {
    return Append(&record, sizeof record);
  }
  uint32_t Reserve(size_t size);
  uint32_t AppendMemory(uint64_t address, size_t size);
  void AlignTo(size_t alignment);
  void WriteAt(uint32_t rva, const void* data, size_t size);

  uint32_t Offset() const { return static_cast<uint32_t>(m_offset); }
  // Writes out what is buffered; false when any write failed or the file outgrew 4 GiB.
  bool Finish();

 private:
  bool Flush();
  bool WriteAll(const void* data, size_t size);
  void AppendZeros(size_t size);

  int m_fd;
  std::span<uint8_t> m_buffer;
  size_t m_used = 0;       // bytes in the buffer, which start at m_offset - m_used
  uint64_t m_offset = 0;   // end of the file as written so far, buffer included
  bool m_failed = false;
};

}  // namespace crash
