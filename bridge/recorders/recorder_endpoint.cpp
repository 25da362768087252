/*
 * Turns a configured recorder address into a TLS flag, a host and a port, and turns those back
 * into a URL origin. ParseRecorderAddress reads the scheme, has RecorderHostOf strip scheme and
 * brackets, and gives a result only when PlainHost accepts what is left. Origin puts the brackets
 * back around a host with a colon.
 */
#include "bridge/recorders/recorder_endpoint.h"

#include <arpa/inet.h>
#include <strings.h>

namespace recorders {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Host names, IPv4 and IPv6 addresses; nothing that could carry a path, credentials or a port.
bool PlainHost(std::string_view host) {
  // 253 characters is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == ':';
    if (!ok) return false;
  }
  // A colon belongs to an IPv6 address only: "host:80" would give the URL a port of its own.
  if (host.find(':') == std::string_view::npos) return true;
  unsigned char address[16];
  // inet_pton needs a terminated string, which a view does not promise. "::1" passes, "host:80"
  // does not.
  return ::inet_pton(AF_INET6, std::string(host).c_str(), address) == 1;
}

}  // namespace

std::string RecorderEndpoint::Origin() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return std::string(tls ? kHttps : kHttp) + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsNumericHost(std::string_view host) {
  const std::string text(host);
  unsigned char address[16];
  return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

std::string RecorderHostOf(std::string_view address) {
  if (StartsWithNoCase(address, kHttps)) address.remove_prefix(kHttps.size());
  else if (StartsWithNoCase(address, kHttp)) address.remove_prefix(kHttp.size());
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  return std::string(address);
}

std::optional<RecorderEndpoint> ParseRecorderAddress(std::string_view address, uint16_t port) {
  RecorderEndpoint endpoint;
  endpoint.tls = StartsWithNoCase(address, kHttps);
  endpoint.host = RecorderHostOf(address);
  endpoint.port = port;
  if (!PlainHost(endpoint.host)) return std::nullopt;
  return endpoint;
}

}  // namespace recorders
