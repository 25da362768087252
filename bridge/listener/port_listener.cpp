#include "bridge/listener/port_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bridge/listener/http_connection.h"
#include "bridge/listener/listen_url.h"
#include "bridge/listener/listener_engine.h"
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

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
using DeferAccept = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>;

bool ListenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, error_code& error) {
  acceptor.open(endpoint.protocol(), error);
  if (error) return false;
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.set_option(ReusePort(true), error);
  if (!error && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) {
    error_code ignored;
    acceptor.set_option(DeferAccept(1), ignored);
    return true;
  }
  error_code ignored;
  acceptor.close(ignored);
  return false;
}

}  // namespace

// One accepting socket, on the io_context of its worker.
struct PortListener::Acceptor {
  explicit Acceptor(ListenerWorker& owner) : worker(owner), socket(owner.io) {}
  ListenerWorker& worker;
  tcp::acceptor socket;
};

PortListener::PortListener(ListenerContext& context) : m_context(context) {}

PortListener::~PortListener() = default;

bool PortListener::Open(uint16_t port, const std::vector<std::unique_ptr<ListenerWorker>>& workers,
                        std::string& error) {
  std::lock_guard lock(m_mutex);
  error_code result;
  for (const auto& worker : workers) {
    auto acceptor = std::make_unique<Acceptor>(*worker);
    if (m_acceptors.empty()) {
      if (!ListenOn(acceptor->socket, tcp::endpoint(tcp::v6(), port), result) &&
          result != asio::error::address_in_use) {
        // No IPv6 on this machine: IPv4 alone.
        ListenOn(acceptor->socket, tcp::endpoint(tcp::v4(), port), result);
      }
      if (!result) m_localPort = acceptor->socket.local_endpoint(result).port();
    } else {
      // The others join the first one's port with its protocol.
      tcp::endpoint first = m_acceptors.front()->socket.local_endpoint(result);
      if (!result) ListenOn(acceptor->socket, first, result);
    }
    if (result) {
      error = result.message();
      for (auto& opened : m_acceptors) opened->socket.close(result);
      m_acceptors.clear();
      return false;
    }
    m_acceptors.push_back(std::move(acceptor));
  }
  return !m_acceptors.empty();
}

void PortListener::StartAccepting() {
  std::lock_guard lock(m_mutex);
  for (auto& acceptor : m_acceptors) Accept(*acceptor);
}

void PortListener::Accept(Acceptor& acceptor) {
  if (m_closed) return;
  // The accept writes the peer's address when it completes, which may be after Close has
  // dropped the acceptor: the handler owns that memory.
  auto peer = std::make_shared<tcp::endpoint>();
  acceptor.socket.async_accept(
      *peer, [self = shared_from_this(), &acceptor, peer](const error_code& error, tcp::socket socket) {
        self->OnAccept(acceptor, error, std::move(socket), *peer);
      });
}

void PortListener::OnAccept(Acceptor& acceptor, const error_code& error, tcp::socket socket,
                            const tcp::endpoint& peer) {
  ListenerWorker* worker = nullptr;
  {
    std::lock_guard lock(m_mutex);
    // Close drops the acceptors; a handler that comes later must not touch them.
    if (m_closed || error == asio::error::operation_aborted) return;
    if (error) {
      auto timer = std::make_shared<asio::steady_timer>(acceptor.worker.io, kAcceptRetry);
      timer->async_wait([self = shared_from_this(), timer, &acceptor](const error_code&) {
        std::lock_guard retryLock(self->m_mutex);
        self->Accept(acceptor);
      });
      return;
    }
    worker = &acceptor.worker;
    Accept(acceptor);
  }
  Serve(*worker, std::move(socket), peer);
}

void PortListener::Serve(ListenerWorker& worker, tcp::socket socket, const tcp::endpoint& peer) {
  if (!m_context.TryOpenConnection()) {
    if (!m_context.capReported.exchange(true)) {
      platform::TraceF("[ZELBridge] HTTP listener: %zu connections open, new ones are closed at once\n",
                       m_context.options.maxConnections);
    }
    return;  // the socket closes here
  }
  if (m_context.capReported.load(std::memory_order_relaxed)) m_context.capReported.store(false);

  std::string sender = DispatchAddress(peer.address());
  std::string peerText = sender.empty() ? peer.address().to_string() : sender;
  auto connection = std::make_shared<HttpConnection>(std::move(socket), shared_from_this(), m_context,
                                                     worker.deadlines, std::move(sender), std::move(peerText));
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
    for (auto& acceptor : m_acceptors) acceptor->socket.close(ignored);
    // Handlers still to come see m_closed first. Dropping the sockets now leaves nothing of
    // this port to outlive the workers' io_contexts.
    m_acceptors.clear();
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
