#pragma once
// A whole file mapped read-only, so that the pure readers (ELF sections, version resources)
// can look at any part of a large program without reading it into memory.
//
// Owned by one thread at a time; the mapping lives as long as the object. A file that another
// process truncates while it is mapped raises SIGBUS on access, as with any mapping: use it for
// programs and containers, not for files that change under the reader.

#include <cstddef>
#include <filesystem>
#include <span>

namespace platform {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // False when the file cannot be opened or mapped; errno tells why. An empty file maps to an
  // empty span.
  [[nodiscard]] bool Open(const std::filesystem::path& file);

  std::span<const std::byte> Bytes() const { return {static_cast<const std::byte*>(m_data), m_size}; }

 private:
  void Release();

  void* m_data = nullptr;
  std::size_t m_size = 0;
};

}  // namespace platform
