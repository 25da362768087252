#pragma once
// Bounded little-endian reads from a byte span for the parsers of outside files: every read
// says whether the bytes were there, so a short or hostile file never reads past its end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace platform {

using ByteSpan = std::span<const std::byte>;

// The count bytes at offset, or nothing when they are not all inside bytes.
inline std::optional<ByteSpan> SubSpan(ByteSpan bytes, uint64_t offset, uint64_t count) {
  if (offset > bytes.size() || count > bytes.size() - offset) return std::nullopt;
  return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
}

template <typename T>
std::optional<T> ReadLe(ByteSpan bytes, uint64_t offset) {
  static_assert(std::is_unsigned_v<T>);
  auto part = SubSpan(bytes, offset, sizeof(T));
  if (!part) return std::nullopt;
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(static_cast<T>(std::to_integer<uint8_t>((*part)[i])) << (8 * i));
  return value;
}

inline std::optional<uint16_t> ReadLe16(ByteSpan b, uint64_t offset) { return ReadLe<uint16_t>(b, offset); }
inline std::optional<uint32_t> ReadLe32(ByteSpan b, uint64_t offset) { return ReadLe<uint32_t>(b, offset); }
inline std::optional<uint64_t> ReadLe64(ByteSpan b, uint64_t offset) { return ReadLe<uint64_t>(b, offset); }

inline ByteSpan AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

}  // namespace platform
