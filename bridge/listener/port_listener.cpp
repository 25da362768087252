#include "bridge/listener/port_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bridge/listener/http_connection.h"
#include "bridge/listener/listen_url.h"
#include "bridge/listener/listener_worker.h"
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

// Connections taken from the queue at one readiness, before the others' turn.
constexpr std::size_t kAcceptBatch = 16;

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
  // Accepts are made here, one batch per readiness, and must not block.
  if (!error) acceptor.non_blocking(true, error);
  if (!error) {
    // The kernel hands a connection over once its first bytes are there (or after about a
    // second), so that it can usually be answered at once; where this is not offered,
    // connections come as soon as they are made.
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
  acceptor.socket.async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), &acceptor](const error_code& error) {
    self->OnReadable(acceptor, error);
  });
}

void PortListener::OnReadable(Acceptor& acceptor, const error_code& error) {
  struct Accepted {
    int fd;
    sockaddr_storage peer;
  };
  std::array<Accepted, kAcceptBatch> accepted;
  std::size_t count = 0;
  ListenerWorker* worker = nullptr;
  {
    std::lock_guard lock(m_mutex);
    // Close drops the acceptors; a handler that comes later must not touch them.
    if (m_closed || error == asio::error::operation_aborted) return;
    bool failed = static_cast<bool>(error);
    // Accepted sockets come non-blocking, so no further call is needed before the first read.
    while (!failed && count < accepted.size()) {
      socklen_t length = sizeof(sockaddr_storage);
      int fd = ::accept4(acceptor.socket.native_handle(), reinterpret_cast<sockaddr*>(&accepted[count].peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        accepted[count++].fd = fd;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      failed = true;  // out of descriptors or memory, say
    }
    worker = &acceptor.worker;
    if (failed) {
      auto timer = std::make_shared<asio::steady_timer>(acceptor.worker.io, kAcceptRetry);
      timer->async_wait([self = shared_from_this(), timer, &acceptor](const error_code&) {
        std::lock_guard retryLock(self->m_mutex);
        self->Accept(acceptor);
      });
    } else {
      Accept(acceptor);
    }
  }
  for (std::size_t i = 0; i < count; ++i) Serve(*worker, accepted[i].fd, accepted[i].peer);
}

void PortListener::Serve(ListenerWorker& worker, int fd, const sockaddr_storage& peer) {
  if (!m_context.TryOpenConnection()) {
    if (!m_context.capReported.exchange(true)) {
      platform::TraceF("[ZELBridge] HTTP listener: %zu connections open, new ones are closed at once\n",
                       m_context.options.maxConnections);
    }
    ::close(fd);
    return;
  }
  if (m_context.capReported.load(std::memory_order_relaxed)) m_context.capReported.store(false);

  asio::ip::address address;
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    address = asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    address = asio::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  std::string sender = DispatchAddress(address);
  std::string peerText = sender.empty() ? address.to_string() : sender;
  auto connection = std::make_shared<HttpConnection>(fd, peer.ss_family == AF_INET ? tcp::v4() : tcp::v6(),
                                                     shared_from_this(), m_context, worker, std::move(sender),
                                                     std::move(peerText));
  connection->Start();
}

bool PortListener::Adopt(const std::shared_ptr<HttpConnection>& connection) {
  std::lock_guard lock(m_mutex);
  if (m_closed) return false;
  m_connections.emplace(connection.get(), connection);
  return true;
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
