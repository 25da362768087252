#pragma once
// PortListener: one TCP port of the listener, on every IPv4 and IPv6 address (dual-stack
// sockets, or IPv4 alone where the machine has no IPv6). Every worker has an accepting socket of
// its own on the port (SO_REUSEPORT, so the kernel spreads the connections); connections are
// accepted up to the cap, and each request target is routed to the URL group whose path it lies
// under (the longest).
//
// SO_REUSEPORT lets another socket of the same user join the port only if it asks for the same;
// a port held any other way still fails the bind. Connections are handed over once their first
// bytes have arrived (TCP_DEFER_ACCEPT, about a second at most), and accepted in batches.
//
// Threads: any thread; m_mutex guards every member below it, including each use of the
// acceptors, so that closing never waits for a worker. Never takes the server lock.
// Ownership: shared by the engine's port table and by its connections, which it knows by weak
// reference so that Close can abort them. Holds no socket after Close.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include "bridge/listener/http_connection.h"
#include "bridge/listener/listener_context.h"

namespace listener {

struct ListenerWorker;

class PortListener : public ConnectionHost, public std::enable_shared_from_this<PortListener> {
 public:
  explicit PortListener(ListenerContext& context);
  ~PortListener();
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  // Listens on the port (0: any free one) with one socket per worker; false with the reason
  // when it cannot.
  [[nodiscard]] bool Open(uint16_t port, const std::vector<std::unique_ptr<ListenerWorker>>& workers,
                          std::string& error);
  void StartAccepting();

  void AddRoute(std::string path, uint64_t urlGroupId);
  // True when no route is left.
  [[nodiscard]] bool RemoveRoute(uint64_t urlGroupId);
  // The URL group of the longest path the target lies under; 0 for none.
  uint64_t Route(std::string_view target) const override;

  uint16_t LocalPort() const;

  // Stops listening (the port is free when this returns) and aborts every connection.
  void Close();
  [[nodiscard]] bool Adopt(const std::shared_ptr<HttpConnection>& connection) override;
  void Forget(const HttpConnection* connection) override;

 private:
  struct Acceptor;

  void Accept(Acceptor& acceptor);  // m_mutex held
  void OnReadable(Acceptor& acceptor, const boost::system::error_code& error);
  void Serve(ListenerWorker& worker, int fd, const sockaddr_storage& peer);

  ListenerContext& m_context;
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<Acceptor>> m_acceptors;  // emptied by Close
  uint16_t m_localPort = 0;
  bool m_closed = false;
  std::vector<std::pair<std::string, uint64_t>> m_routes;  // path, URL group
  std::unordered_map<const HttpConnection*, std::weak_ptr<HttpConnection>> m_connections;
};

}  // namespace listener
