#pragma once
// Where a recorder is, from its configured address text: "HOST" or "http://HOST" for plain
// HTTP, "https://HOST" for HTTPS, always at the link's device port. HOST is a name, an IPv4
// address or an IPv6 address (bare or in brackets). The configured text itself stays as it is
// in the window, the reports and the trace lines; only requests use what is parsed here.
//
// Pure; threads: any.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace recorders {

struct RecorderEndpoint {
  bool tls = false;
  std::string host;  // without scheme or brackets
  uint16_t port = 0;

  // "http://host:port" or "https://host:port", an IPv6 host in brackets.
  std::string Origin() const;
};

// Nothing when the host part holds anything that could change a URL's meaning (a path,
// credentials, a port of its own, blanks) or is empty.
std::optional<RecorderEndpoint> ParseRecorderAddress(std::string_view address, uint16_t port);

// The host part of a configured address ("https://10.0.0.5" gives "10.0.0.5"); the text as it
// stands when it names no scheme.
std::string RecorderHostOf(std::string_view address);

// Whether a host (without brackets) is an IPv4 or IPv6 address rather than a name.
bool IsNumericHost(std::string_view host);

}  // namespace recorders
