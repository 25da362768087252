#pragma once
// Window messages between processes. A window that other processes may post to is a message
// endpoint: a local socket named after its handle number (and one named after its title, so
// that FindWindow works). Only a process of the same user, or root, may post; anything else is
// refused and traced. Messages are delivered on the endpoint's own thread in arrival order.
//
// Handle numbers lie in 1..0x7FFFFFFF, so that they survive readers that take the published
// decimal as a signed 32-bit integer. PostMessage connects, sends one fixed-size record and
// waits (at most kPostTimeoutMs) until the endpoint has taken it; unlike Windows it therefore
// reports a refused or malformed message as a failure. A poster that connects and sends
// nothing holds a slot for at most a second and never stops the others.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

inline constexpr int kPostTimeoutMs = 2000;

// System commands that the activation of a running instance posts.
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr uint64_t SC_MINIMIZE = 0xF020;
inline constexpr uint64_t SC_RESTORE = 0xF120;
inline constexpr uint64_t SC_HOTKEY = 0xF150;

struct WindowMessage {
  uint32_t message = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
};

// Owned by whoever creates it, on any thread. It owns its sockets and its thread, which runs
// the handler; the destructor stops and joins that thread, so it must not run inside the
// handler, and the handler must not block for long (posters wait for the endpoint).
class MessageEndpoint {
 public:
  using Handler = std::function<void(const WindowMessage&)>;

  // Null when the endpoint cannot be made. The handler runs on the endpoint's thread.
  [[nodiscard]] static std::unique_ptr<MessageEndpoint> Create(std::string_view title, Handler handler);
  virtual ~MessageEndpoint() = default;

  // The published handle number: non-zero, unique on this machine while the endpoint lives.
  virtual uint64_t Handle() const = 0;
};

// The handle of the endpoint with that title, if one lives (in $QB_NAMESPACE).
std::optional<uint64_t> FindWindow(std::string_view title);

// Delivers a message to the endpoint with that handle; false when there is none or it refused.
[[nodiscard]] bool PostMessage(uint64_t handle, const WindowMessage& message);

}  // namespace platform
