/*
 * Decodes received station messages, checking the length before each fixed field is read and
 * leaving variable parts to the bounded ByteReader.
 */
#include "bridge/link/inbound_messages.h"

#include "bridge/link/byte_io.h"
#include "bridge/link/station_protocol.h"

namespace zel {

std::optional<HelloReply> ParseHelloReply(std::span<const uint8_t> message) {
  if (message.size() < kHelloSize) return std::nullopt;
  HelloReply reply;
  reply.version = ReadU32At(message, 4);
  reply.status = ReadU32At(message, 8);
  reply.keyLength = ReadU32At(message, 16);
  reply.keyLengthMatches = reply.keyLength == message.size() - kHelloSize;
  // The key is a view into the message, so the message buffer must outlive the reply.
  if (reply.keyLengthMatches) reply.key = message.subspan(kHelloSize);
  return reply;
}

std::optional<int32_t> ParseLoginReply(std::span<const uint8_t> message) {
  if (message.size() < 5) return std::nullopt;
  return static_cast<int32_t>(ReadU32At(message, 1));
}

std::optional<std::vector<StationAddress>> ParseServerList(std::span<const uint8_t> message) {
  if (message.size() < 2) return std::nullopt;
  // Byte 1 announces the count and the entries start at byte 3. The count is only an upper limit,
  // since a truncated entry ends the loop.
  size_t count = message[1];
  std::vector<StationAddress> list;
  if (message.size() < 3) return list;
  ByteReader reader(message.subspan(3));
  for (size_t i = 0; i < count; ++i) {
    std::optional<uint16_t> port = reader.U16();
    std::optional<std::string> host = reader.Text();
    if (!port || !host) break;
    list.push_back({std::move(*host), *port});
  }
  return list;
}

}  // namespace zel
