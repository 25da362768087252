#pragma once
// Window messages between processes. A window that other processes may post to is a message
// endpoint: a local socket named after its handle number (and one named after its title, so
// that FindWindow works). Only a process of the same user, or root, may post; anything else is
// refused and traced. Messages are delivered on the endpoint's own thread in arrival order.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

struct WindowMessage {
  uint32_t message = 0;
  uint64_t wParam = 0;
  int64_t lParam = 0;
};

class MessageEndpoint {
 public:
  using Handler = std::function<void(const WindowMessage&)>;

  // Null when the endpoint cannot be made. The handler runs on the endpoint's thread.
  static std::unique_ptr<MessageEndpoint> Create(std::string_view title, Handler handler);
  virtual ~MessageEndpoint() = default;

  // The published handle number: non-zero, unique on this machine while the endpoint lives.
  virtual uint64_t Handle() const = 0;
};

// The handle of the endpoint with that title, if one lives (in $QB_NAMESPACE).
std::optional<uint64_t> FindWindow(std::string_view title);

// Delivers a message to the endpoint with that handle; false when there is none or it refused.
bool PostMessage(uint64_t handle, const WindowMessage& message);

}  // namespace platform
