#pragma once
// The transport's frame header: the message length, 4 bytes little-endian.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "libs/tcplane/tcplane.h"

namespace tcplane {

inline constexpr size_t kFrameHeaderSize = 4;

// The length a header announces, or empty when the peer broke the framing.
[[nodiscard]] inline std::optional<uint32_t> FrameLength(std::span<const uint8_t, kFrameHeaderSize> header) {
  uint32_t length = uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 |
                    uint32_t{header[3]} << 24;
  if (length == 0 || length > kTcplaneMaxMessage) return std::nullopt;
  return length;
}

inline void WriteFrameHeader(uint32_t length, std::span<uint8_t, kFrameHeaderSize> header) {
  for (size_t i = 0; i < kFrameHeaderSize; ++i) header[i] = static_cast<uint8_t>(length >> (8 * i));
}

struct FrameScan {
  size_t consumed = 0;  // bytes of the complete frames found
  bool broken = false;  // a header announced a length the framing forbids
};

// Finds the complete frames at the start of the bytes and appends their messages (views into
// the bytes) to `messages`. A partial frame at the end is left for more bytes to complete.
[[nodiscard]] inline FrameScan ScanFrames(std::span<const uint8_t> bytes,
                                         std::vector<std::span<const uint8_t>>& messages) {
  FrameScan scan;
  while (bytes.size() - scan.consumed >= kFrameHeaderSize) {
    std::optional<uint32_t> length = FrameLength(bytes.subspan(scan.consumed).first<kFrameHeaderSize>());
    if (!length) {
      scan.broken = true;
      return scan;
    }
    if (bytes.size() - scan.consumed - kFrameHeaderSize < *length) break;
    messages.push_back(bytes.subspan(scan.consumed + kFrameHeaderSize, *length));
    scan.consumed += kFrameHeaderSize + *length;
  }
  return scan;
}

}  // namespace tcplane
