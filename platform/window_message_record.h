#pragma once
// What travels between a poster and a message endpoint, and the local socket names both sides
// use. Pure functions over bytes; anything of another size or with another tag is rejected.
//
//   message record (poster → endpoint), 24 bytes, little-endian:
//     0 u32 tag "QBWM"   4 u32 message   8 u64 wParam   16 i64 lParam
//   handle reply (endpoint → FindWindow), 8 bytes:  0 u32 tag "QBWH"   4 u32 handle
//   acceptance (endpoint → poster): one byte 0x01, sent once the message is taken

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/window_message.h"

namespace platform {

inline constexpr std::size_t kWindowMessageRecordSize = 24;
inline constexpr std::size_t kWindowHandleReplySize = 8;
inline constexpr uint8_t kWindowMessageAccepted = 0x01;

std::array<uint8_t, kWindowMessageRecordSize> EncodeWindowMessage(const WindowMessage& message);
std::optional<WindowMessage> DecodeWindowMessage(std::span<const uint8_t> bytes);

std::array<uint8_t, kWindowHandleReplySize> EncodeWindowHandleReply(uint32_t handle);
std::optional<uint32_t> DecodeWindowHandleReply(std::span<const uint8_t> bytes);

// Abstract-namespace socket names (without the leading NUL), inside $QB_NAMESPACE. Titles are
// compared without regard to ASCII case, as window titles are.
std::string WindowHandleSocketName(uint32_t handle);
std::string WindowTitleSocketName(std::string_view title);

}  // namespace platform
