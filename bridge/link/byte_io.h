#pragma once
// Little-endian writing and bounded reading of station message bytes.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guid.h"
#include "platform/time.h"

namespace zel {

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : m_out(out) {}

  void U8(uint8_t value) { m_out.push_back(value); }
  void U16(uint16_t value) { Little(value, 2); }
  void U32(uint32_t value) { Little(value, 4); }
  void U64(uint64_t value) { Little(value, 8); }
  void Zeros(size_t count) { m_out.insert(m_out.end(), count, 0); }
  void Bytes(std::span<const uint8_t> bytes) { m_out.insert(m_out.end(), bytes.begin(), bytes.end()); }
  // The text and its NUL.
  void Text(std::string_view text) {
    m_out.insert(m_out.end(), text.begin(), text.end());
    m_out.push_back(0);
  }
  void Time(const platform::SYSTEMTIME& time) {
    for (uint16_t field : {time.wYear, time.wMonth, time.wDayOfWeek, time.wDay, time.wHour, time.wMinute,
                           time.wSecond, time.wMilliseconds}) {
      U16(field);
    }
  }
  void Guid(const platform::GUID& guid) {
    U32(guid.Data1);
    U16(guid.Data2);
    U16(guid.Data3);
    Bytes(guid.Data4);
  }

 private:
  void Little(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) m_out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  std::vector<uint8_t>& m_out;
};

// Writes a SYSTEMTIME into a message already built (registration, storage info re-sends).
inline void PatchTime(std::span<uint8_t> message, size_t offset, const platform::SYSTEMTIME& time) {
  if (message.size() < offset + sizeof(platform::SYSTEMTIME)) return;
  std::vector<uint8_t> bytes;
  ByteWriter(bytes).Time(time);
  std::memcpy(message.data() + offset, bytes.data(), bytes.size());
}

// Reads fields in order; every read past the end fails and leaves the reader failed.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

  std::optional<uint8_t> U8() {
    auto v = Little(1);
    return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
  }
  std::optional<uint16_t> U16() {
    auto v = Little(2);
    return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
  }
  std::optional<uint32_t> U32() {
    auto v = Little(4);
    return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
  }
  // A skip past the end leaves the reader failed like any read; the result may go unread.
  bool Skip(size_t count) {
    if (Remaining() < count) return m_failed = true, false;
    m_offset += count;
    return true;
  }
  // A NUL-terminated text; fails when the NUL is missing.
  [[nodiscard]] std::optional<std::string> Text() {
    if (m_failed) return std::nullopt;
    const uint8_t* start = m_bytes.data() + m_offset;
    const void* nul = std::memchr(start, 0, Remaining());
    if (nul == nullptr) return m_failed = true, std::nullopt;
    std::string text(reinterpret_cast<const char*>(start), static_cast<const uint8_t*>(nul) - start);
    m_offset += text.size() + 1;
    return text;
  }
  size_t Remaining() const { return m_failed ? 0 : m_bytes.size() - m_offset; }

 private:
  [[nodiscard]] std::optional<uint64_t> Little(int width) {
    if (Remaining() < static_cast<size_t>(width)) return m_failed = true, std::nullopt;
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= uint64_t{m_bytes[m_offset + i]} << (8 * i);
    m_offset += static_cast<size_t>(width);
    return value;
  }

  std::span<const uint8_t> m_bytes;
  size_t m_offset = 0;
  bool m_failed = false;
};

// The u32 at an offset, for fixed fields of a message already checked for length.
inline uint32_t ReadU32At(std::span<const uint8_t> bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
         uint32_t{bytes[offset + 3]} << 24;
}

}  // namespace zel
