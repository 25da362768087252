/*
 * Picks, occupies and probes TCP ports over IPv4. FreeListenerPort lets the kernel choose a port,
 * PortHolder keeps a listening socket on a given one, and AcceptWatch tries loopback from its own
 * thread until a connection succeeds or its limit passes. The watch hands over its result by the
 * join of that thread.
 */
#include "bench/support/listener_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace benchsupport {
namespace {

sockaddr_in Address(uint32_t host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  return address;
}

// One connection attempt with a short limit of its own.
bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = Address(INADDR_LOOPBACK, port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  // Writable only means that the attempt has finished; SO_ERROR tells whether it succeeded (0) or,
  // say, was refused.
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    connected = ::poll(&p, 1, 200) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

}  // namespace

std::optional<uint16_t> FreeListenerPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Binding to port 0 makes the kernel pick a free port, which getsockname then writes into
  // address.
  sockaddr_in address = Address(INADDR_ANY, 0);
  socklen_t length = sizeof(address);
  std::optional<uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool PortHolder::Hold(uint16_t port) {
  Release();
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return false;
  // Connections the killed bridge left in TIME_WAIT must not keep the holder out.
  int yes = 1;
  ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address = Address(INADDR_ANY, port);
  // The kernel completes handshakes for a listening socket without an accept call, so an
  // AcceptWatch can also succeed on a held port.
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_fd, 4) != 0) {
    Release();
    return false;
  }
  return true;
}

void PortHolder::Release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

AcceptWatch::AcceptWatch(uint16_t port, std::chrono::milliseconds limit)
    : m_thread([this, port, limit] {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(m_lock);
        // The lock is dropped during the probe, so the destructor can set m_stopping without
        // waiting for it. The deadline uses the steady clock, which changes of the wall clock do
        // not move.
        while (!m_stopping && std::chrono::steady_clock::now() < deadline) {
          lock.unlock();
          const bool accepted = Accepts(port);
          lock.lock();
          if (accepted) {
            m_acceptedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
            return;
          }
          // Nothing announces a bind; look again shortly.
          m_stop.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_stopping; });
        }
      }) {}

AcceptWatch::~AcceptWatch() {
  {
    std::lock_guard lock(m_lock);
    m_stopping = true;
  }
  // The notification cuts the 50 ms pause short; a probe already under way finishes first.
  m_stop.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

std::optional<int64_t> AcceptWatch::AcceptedAtMs() {
  // The join makes the unlocked read of m_acceptedAt sound; a later call skips it and returns the
  // same value.
  if (m_thread.joinable()) m_thread.join();
  return m_acceptedAt;
}

}  // namespace benchsupport
