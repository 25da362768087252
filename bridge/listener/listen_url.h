#pragma once
// The URLs owners ask to be reached at, "http://HOST:PORT/PATH", and how a request target is
// matched against their paths. Pure functions over text.
//
// Every host form (the "+" and "*" wildcards, a name, an address) means all addresses of this
// machine. Paths match without regard to ASCII case and on whole segments: "/a/b" serves "/a/b",
// "/a/b/c" and "/a/b?x", not "/a/bc".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace listener {

struct ListenUrl {
  uint16_t port = 0;  // 0: any free port (tests)
  std::string path;   // begins with '/', no trailing '/' except for the root itself
};

[[nodiscard]] std::optional<ListenUrl> ParseListenUrl(std::string_view url);

// One text per distinct (port, path) served, so two spellings of one prefix share a listener.
std::string CanonicalUrl(const ListenUrl& url);

// The path of a request target in origin form ("/p?q") or absolute form ("http://h:1/p?q");
// empty for any other form.
std::string_view TargetPath(std::string_view target);

// Whether the target's path lies under the listened path.
bool IsUnderPath(std::string_view target, std::string_view path);

}  // namespace listener
