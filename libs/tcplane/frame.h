#pragma once
// The transport's frame header: the message length, 4 bytes little-endian.

#include <cstdint>
#include <optional>
#include <span>

#include "libs/tcplane/tcplane.h"

namespace tcplane {

inline constexpr size_t kFrameHeaderSize = 4;

// The length a header announces, or empty when the peer broke the framing.
inline std::optional<uint32_t> FrameLength(std::span<const uint8_t, kFrameHeaderSize> header) {
  uint32_t length = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
                    uint32_t{header[3]} << 24;
  if (length == 0 || length > kTcplaneMaxMessage) return std::nullopt;
  return length;
}

inline void WriteFrameHeader(uint32_t length, std::span<uint8_t, kFrameHeaderSize> header) {
  for (size_t i = 0; i < kFrameHeaderSize; ++i) header[i] = static_cast<uint8_t>(length >> (8 * i));
}

}  // namespace tcplane
