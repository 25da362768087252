/*
 * Splits a listen prefix into port and path, and decides whether a request target falls under such
 * a path. ParseListenUrl uses the host only to find where the port begins and then discards it, so
 * CanonicalUrl can write "+" for any prefix. IsUnderPath reduces the target with TargetPath before
 * comparing, and relies on the path having the form ParseListenUrl gives it.
 */
#include "bridge/listener/listen_url.h"

#include <cctype>

namespace listener {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

std::optional<uint16_t> ParsePort(std::string_view digits) {
  // Five digits reach at most 99999, so value cannot overflow before the range check: "65536"
  // passes here and fails there.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<ListenUrl> ParseListenUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!StartsWithNoCase(url, kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);

  // The host may be a bracketed IPv6 literal, whose colons are not the port's.
  std::size_t hostEnd = 0;
  if (!authority.empty() && authority.front() == '[') {
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return std::nullopt;
    ++hostEnd;
  } else {
    hostEnd = authority.find(':');
    if (hostEnd == std::string_view::npos) return std::nullopt;
  }
  // In "[::1]:80" hostEnd is 5, just past the bracket, where the colon must be. ":80" fails with 0
  // for its empty host, "[::1]" for having no port.
  if (hostEnd == 0 || hostEnd >= authority.size() || authority[hostEnd] != ':') return std::nullopt;
  std::optional<uint16_t> port = ParsePort(authority.substr(hostEnd + 1));
  if (!port) return std::nullopt;
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || c == 0x7f) return std::nullopt;
  }

  ListenUrl parsed;
  parsed.port = *port;
  // Trailing slashes go because IsUnderPath looks for a '/' right after the path: "/a/" kept as it
  // is would not match a request for "/a".
  parsed.path = std::string(path);
  while (parsed.path.size() > 1 && parsed.path.back() == '/') parsed.path.pop_back();
  return parsed;
}

std::string CanonicalUrl(const ListenUrl& url) {
  std::string text = "http://+:" + std::to_string(url.port);
  for (char c : url.path) text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string_view TargetPath(std::string_view target) {
  if (target.empty()) return {};
  if (target.front() != '/') {
    constexpr std::string_view kScheme = "http://";
    if (!StartsWithNoCase(target, kScheme)) return {};
    std::size_t slash = target.find('/', kScheme.size());
    if (slash == std::string_view::npos) return "/";
    target = target.substr(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

bool IsUnderPath(std::string_view target, std::string_view path) {
  std::string_view requested = TargetPath(target);
  if (requested.empty() || !StartsWithNoCase(requested, path)) return false;
  // The prefix match makes requested at least as long as path, so past this line the index is in
  // range. The root needs its own case: in "/a" the character after "/" is 'a', not a separator.
  if (requested.size() == path.size() || path == "/") return true;
  return requested[path.size()] == '/';
}

}  // namespace listener
