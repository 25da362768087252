/*
 * Turns a configured host into dotted IPv4 text and finds the local address that faces it.
 * LocalAddressFor refuses host names, so a name has to pass through ResolveIpv4 first. Failures
 * come back as an empty string.
 */
#include "bridge/recorders/local_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace recorders {
namespace {

std::string Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &address, text, sizeof(text))) return {};
  return text;
}

}  // namespace

std::string NumericIpv4(const std::string& host) {
  in_addr numeric{};
  // Takes only the full four-part form; "10.1" is not numeric here.
  if (::inet_pton(AF_INET, host.c_str(), &numeric) != 1) return {};
  return Dotted(numeric);
}

std::string ResolveIpv4(const std::string& host) {
  if (host.empty()) return {};
  std::string numeric = NumericIpv4(host);
  if (!numeric.empty()) return numeric;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::string text;
  for (addrinfo* a = found; a && text.empty(); a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr)
      text = Dotted(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
  }
  ::freeaddrinfo(found);
  return text;
}

std::string LocalAddressFor(const std::string& ipv4) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(9);  // any port: connecting a datagram socket only picks the route
  if (::inet_pton(AF_INET, ipv4.c_str(), &remote.sin_addr) != 1) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  bool found = ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
               local.sin_addr.s_addr != htonl(INADDR_ANY);
  ::close(fd);
  return found ? Dotted(local.sin_addr) : std::string();
}

}  // namespace recorders
