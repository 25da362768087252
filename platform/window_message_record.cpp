/*
 * Turns window messages and handle replies into fixed-size byte records and back, and builds the
 * socket names under which both sides meet. Fields are placed byte by byte at fixed offsets, so
 * the format depends on neither the host's byte order nor struct padding. The decoders check size
 * and tag before they read a field and return nothing on a mismatch.
 */
#include "platform/window_message_record.h"

#include <string>

#include "platform/folders.h"

namespace platform {
namespace {

constexpr uint32_t kMessageTag = 0x4D574251;  // "QBWM" in file order
constexpr uint32_t kReplyTag = 0x48574251;    // "QBWH"

// 4 + 4 + 8 + 8 = 24. Widening a field of WindowMessage stops the build here, before the offsets
// below go stale.
static_assert(kWindowMessageRecordSize == 4 + sizeof(WindowMessage::message) +
                                              sizeof(WindowMessage::wParam) +
                                              sizeof(WindowMessage::lParam));

// Lowest byte first: PutLe<4> of 0x0112 writes 12 01 00 00. Bits above the N bytes are dropped.
template <std::size_t N>
void PutLe(uint8_t* out, uint64_t value) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <std::size_t N>
uint64_t GetLe(const uint8_t* in) {
  uint64_t value = 0;
  // Widened before the shift, since a byte promoted to int could not be shifted by 32 or more.
  for (std::size_t i = 0; i < N; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

// An abstract socket name holds at most 107 bytes. A longer one (a long QB_NAMESPACE) keeps its
// start, for whoever reads `ss -x`, and ends in a digest of the whole name, which every process
// computes alike.
std::string FitSocketName(std::string name) {
  constexpr std::size_t kMaxName = 107;
  if (name.size() <= kMaxName) return name;
  uint64_t digest = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) {
    digest ^= c;
    digest *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tail = "#";
  for (int shift = 60; shift >= 0; shift -= 4) tail.push_back(kHex[(digest >> shift) & 0xF]);
  // The tail is '#' and 16 hex digits, 17 bytes, so the first 90 bytes of the name stay and the
  // result is exactly 107 long.
  name.resize(kMaxName - tail.size());
  return name + tail;
}

}  // namespace

std::array<uint8_t, kWindowMessageRecordSize> EncodeWindowMessage(const WindowMessage& message) {
  std::array<uint8_t, kWindowMessageRecordSize> record{};
  PutLe<4>(&record[0], kMessageTag);
  PutLe<4>(&record[4], message.message);
  PutLe<8>(&record[8], message.wParam);
  // The cast keeps the bit pattern: -1 travels as eight FF bytes and the decoder's cast back gives
  // -1 again.
  PutLe<8>(&record[16], static_cast<uint64_t>(message.lParam));
  return record;
}

std::optional<WindowMessage> DecodeWindowMessage(std::span<const uint8_t> bytes) {
  // The size test comes first because the tag and field reads rely on it to stay within the span.
  if (bytes.size() != kWindowMessageRecordSize || GetLe<4>(&bytes[0]) != kMessageTag) {
    return std::nullopt;
  }
  WindowMessage message;
  message.message = static_cast<uint32_t>(GetLe<4>(&bytes[4]));
  message.wParam = GetLe<8>(&bytes[8]);
  message.lParam = static_cast<int64_t>(GetLe<8>(&bytes[16]));
  return message;
}

std::array<uint8_t, kWindowHandleReplySize> EncodeWindowHandleReply(uint32_t handle) {
  std::array<uint8_t, kWindowHandleReplySize> reply{};
  PutLe<4>(&reply[0], kReplyTag);
  PutLe<4>(&reply[4], handle);
  return reply;
}

std::optional<uint32_t> DecodeWindowHandleReply(std::span<const uint8_t> bytes) {
  if (bytes.size() != kWindowHandleReplySize || GetLe<4>(&bytes[0]) != kReplyTag) {
    return std::nullopt;
  }
  uint32_t handle = static_cast<uint32_t>(GetLe<4>(&bytes[4]));
  // Zero is not a valid handle, so a reply that carries it counts as no answer.
  if (handle == 0) return std::nullopt;
  return handle;
}

std::string WindowHandleSocketName(uint32_t handle) {
  return FitSocketName("quenbrook/" + ObjectNamespace() + "/window/" + std::to_string(handle));
}

std::string WindowTitleSocketName(std::string_view title) {
  std::string name = "quenbrook/" + ObjectNamespace() + "/title/";
  // Only A to Z are folded, whatever the locale, so all processes reach the same name and the
  // bytes of UTF-8 characters pass unchanged.
  for (char c : title) name.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  return FitSocketName(std::move(name));
}

}  // namespace platform
