#include "bridge/listener/port_listener.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "bridge/listener/http_connection.h"
#include "bridge/listener/listen_url.h"
#include "bridge/listener/sender_address.h"
#include "platform/trace.h"

namespace listener {

namespace asio = boost::asio;
using asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// After a failed accept (out of descriptors, say), the next one waits this long instead of
// failing again at once.
constexpr std::chrono::milliseconds kAcceptRetry{100};

bool ListenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, error_code& error) {
  acceptor.open(endpoint.protocol(), error);
  if (error) return false;
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) return true;
  error_code ignored;
  acceptor.close(ignored);
  return false;
}

}  // namespace

PortListener::PortListener(asio::io_context& io, ListenerContext& context)
    : m_io(io), m_context(context), m_acceptor(io) {}

bool PortListener::Open(uint16_t port, std::string& error) {
  std::lock_guard lock(m_mutex);
  error_code result;
  if (!ListenOn(m_acceptor, tcp::endpoint(tcp::v6(), port), result) && result != asio::error::address_in_use) {
    // No IPv6 on this machine: IPv4 alone.
    ListenOn(m_acceptor, tcp::endpoint(tcp::v4(), port), result);
  }
  if (result) {
    error = result.message();
    return false;
  }
  m_localPort = m_acceptor.local_endpoint(result).port();
  return true;
}

void PortListener::StartAccepting(unsigned count) {
  std::lock_guard lock(m_mutex);
  for (unsigned i = 0; i < count; ++i) Accept();
}

void PortListener::Accept() {
  if (m_closed || !m_acceptor.is_open()) return;
  m_acceptor.async_accept(asio::make_strand(m_io),
                          [self = shared_from_this()](const error_code& error, tcp::socket socket) {
                            self->OnAccept(error, std::move(socket));
                          });
}

void PortListener::OnAccept(const error_code& error, tcp::socket socket) {
  {
    std::lock_guard lock(m_mutex);
    if (m_closed || error == asio::error::operation_aborted) return;
    if (error) {
      auto timer = std::make_shared<asio::steady_timer>(m_io, kAcceptRetry);
      timer->async_wait([self = shared_from_this(), timer](const error_code&) {
        std::lock_guard retryLock(self->m_mutex);
        self->Accept();
      });
      return;
    }
    Accept();
  }
  Serve(std::move(socket));
}

void PortListener::Serve(tcp::socket socket) {
  if (!m_context.TryOpenConnection()) {
    if (!m_context.capReported.exchange(true)) {
      platform::TraceF("[ZELBridge] HTTP listener: %zu connections open, new ones are closed at once\n",
                       m_context.options.maxConnections);
    }
    return;  // the socket closes here
  }
  if (m_context.capReported.load(std::memory_order_relaxed)) m_context.capReported.store(false);

  error_code error;
  tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) {
    m_context.CloseConnection();
    return;
  }
  std::string sender = DispatchAddress(peer.address());
  std::string peerText = sender.empty() ? peer.address().to_string() : sender;
  auto connection = std::make_shared<HttpConnection>(std::move(socket), shared_from_this(), m_context,
                                                     std::move(sender), std::move(peerText));
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_connections.emplace(connection.get(), connection);
  }
  connection->Start();
}

void PortListener::AddRoute(std::string path, uint64_t urlGroupId) {
  std::lock_guard lock(m_mutex);
  m_routes.emplace_back(std::move(path), urlGroupId);
  // Longest path first, so that the first match is the most specific one.
  std::stable_sort(m_routes.begin(), m_routes.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

bool PortListener::RemoveRoute(uint64_t urlGroupId) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_routes, [urlGroupId](const auto& route) { return route.second == urlGroupId; });
  return m_routes.empty();
}

uint64_t PortListener::Route(std::string_view target) const {
  std::lock_guard lock(m_mutex);
  for (const auto& [path, urlGroupId] : m_routes) {
    if (IsUnderPath(target, path)) return urlGroupId;
  }
  return 0;
}

uint16_t PortListener::LocalPort() const {
  std::lock_guard lock(m_mutex);
  return m_localPort;
}

void PortListener::Close() {
  std::vector<std::weak_ptr<HttpConnection>> connections;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    error_code ignored;
    m_acceptor.close(ignored);
    m_routes.clear();
    connections.reserve(m_connections.size());
    for (const auto& entry : m_connections) connections.push_back(entry.second);
  }
  for (const auto& weak : connections) {
    if (auto connection = weak.lock()) connection->Abort();
  }
}

void PortListener::Forget(const HttpConnection* connection) {
  std::lock_guard lock(m_mutex);
  m_connections.erase(connection);
}

}  // namespace listener
