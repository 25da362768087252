#pragma once
// Parsers of the station's messages: pure, bounded functions over the received bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zel {

struct HelloReply {
  uint32_t version = 0;
  uint32_t status = 0;
  uint32_t keyLength = 0;              // as announced
  bool keyLengthMatches = false;       // the announced length is what the message holds
  std::span<const uint8_t> key;        // empty unless keyLengthMatches
};

// Empty when the message is shorter than the 20-byte hello header.
[[nodiscard]] std::optional<HelloReply> ParseHelloReply(std::span<const uint8_t> message);

// The station's login result, or empty when the reply is shorter than 5 bytes.
[[nodiscard]] std::optional<int32_t> ParseLoginReply(std::span<const uint8_t> message);

struct StationAddress {
  std::string host;
  uint16_t port = 0;

  friend bool operator==(const StationAddress&, const StationAddress&) = default;
};

// The alternate addresses of a server list, or empty when the message is shorter than 2 bytes.
// An entry that runs past the end of the message ends the list; the complete entries before it
// are kept.
std::optional<std::vector<StationAddress>> ParseServerList(std::span<const uint8_t> message);

}  // namespace zel
