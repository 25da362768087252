#pragma once
// MetricsEndpoint: `GET /metrics` over HTTP on the address of `[Metrics] Listen` in
// ZELBridge.ini (loopback unless another address is written there), on an acceptor of its own,
// never the recorders' listener port. One thread runs it; each scrape asks the producer for
// the text of that moment (made from records that wait for no link).
//
// Bounds: requests of at most 8 KiB of headers and no body, kMaxConnections at once (more are
// closed), each connection idle at most kIdleLimit. Threads: Start and the destructor on the
// owner's thread; the producer runs on the endpoint's thread. Ownership: owns its thread and
// sockets.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace monitor {

// "127.0.0.1:9555", "[::1]:9555", "localhost:9555": the host and the port (0 = any free one).
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};
[[nodiscard]] std::optional<ListenAddress> ParseListenAddress(std::string_view text);

class MetricsEndpoint {
 public:
  static constexpr int kMaxConnections = 16;
  static constexpr std::chrono::seconds kIdleLimit{30};

  // The metrics text of this moment.
  using Producer = std::function<std::string()>;

  // Null, with the reason in `error`, when the address cannot be listened on.
  static std::unique_ptr<MetricsEndpoint> Start(const ListenAddress& address, Producer producer, std::string& error);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The address and port listened on ("127.0.0.1:9555").
  std::string Where() const;
  uint16_t Port() const;

 private:
  struct State;
  explicit MetricsEndpoint(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace monitor
