#pragma once
// PortListener: one TCP port of the listener, on every IPv4 and IPv6 address (one dual-stack
// socket, or IPv4 alone where the machine has no IPv6). Accepts connections up to the cap and
// routes each request target to the URL group whose path it lies under (the longest).
//
// Threads: any thread; m_mutex guards every member below it, including each use of the
// acceptor, so that closing never waits for an I/O thread. Never takes the server lock.
// Ownership: shared by the engine's port table and by its connections, which it knows by weak
// reference so that Close can abort them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge/listener/listener_context.h"

namespace listener {

class HttpConnection;

class PortListener : public std::enable_shared_from_this<PortListener> {
 public:
  PortListener(boost::asio::io_context& io, ListenerContext& context);
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  // Listens on the port (0: any free one); false with the reason when it cannot.
  bool Open(uint16_t port, std::string& error);
  // Keeps `count` accepts outstanding from now on.
  void StartAccepting(unsigned count);

  void AddRoute(std::string path, uint64_t urlGroupId);
  // True when no route is left.
  bool RemoveRoute(uint64_t urlGroupId);
  // The URL group of the longest path the target lies under; 0 for none.
  uint64_t Route(std::string_view target) const;

  uint16_t LocalPort() const;

  // Stops listening (the port is free when this returns) and aborts every connection.
  void Close();
  void Forget(const HttpConnection* connection);

 private:
  void Accept();  // m_mutex held
  void OnAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
  void Serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& m_io;
  ListenerContext& m_context;
  mutable std::mutex m_mutex;
  boost::asio::ip::tcp::acceptor m_acceptor;
  uint16_t m_localPort = 0;
  bool m_closed = false;
  std::vector<std::pair<std::string, uint64_t>> m_routes;  // path, URL group
  std::unordered_map<const HttpConnection*, std::weak_ptr<HttpConnection>> m_connections;
};

}  // namespace listener
