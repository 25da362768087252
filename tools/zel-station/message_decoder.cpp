/*
 * Turns one binary bridge message into a JSON object, choosing the layout by the first byte. Each
 * layout function checks the message size first and then walks the fields in order with a
 * ByteReader, so every read and Skip fixes where the next field starts. Most single reads fall
 * back to 0, relying on that size check; the variable-length lists check their entries as they go
 * and turn the whole message into "malformed" when one is cut short. Nothing is kept between
 * calls.
 */
#include "tools/zel-station/message_decoder.h"

#include <cstdio>
#include <string>

#include "bridge/link/byte_io.h"
#include "bridge/link/station_protocol.h"

namespace station {

namespace {

// Uses up 16 bytes, eight 16-bit values, of which the third is read but not printed. The values
// 2024, 3, 5, 9, 14, 5, 7, 42 give "2024-03-09 14:05:07.042". Ranges are not checked, and even
// seven five-digit values fit the buffer.
std::string TimeText(zel::ByteReader& reader) {
  uint16_t f[8] = {};
  for (uint16_t& field : f) field = reader.U16().value_or(0);
  char text[64];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u", f[0], f[1], f[3], f[4], f[5], f[6], f[7]);
  return text;
}

// Lists the set bits of a 64-bit mask as channel numbers counted from 1. With lo 0x5 and hi
// 0x80000000 the result is 1, 3, 64.
Json::Value Channels(uint32_t lo, uint32_t hi) {
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < 64; ++i) {
    if (((i < 32 ? lo : hi) >> (i % 32)) & 1u) list.append(i + 1);
  }
  return list;
}

Json::Value Malformed(uint8_t code, size_t length) {
  Json::Value out;
  out["type"] = "malformed";
  out["code"] = code;
  out["length"] = static_cast<Json::UInt>(length);
  return out;
}

Json::Value Status(std::span<const uint8_t> m) {
  if (m.size() < kStatusMessageSize) return Malformed(m[0], m.size());
  zel::ByteReader r(m.subspan(1));
  Json::Value out;
  out["type"] = "status";
  out["size"] = r.U32().value_or(0);
  out["time"] = TimeText(r);
  uint32_t videoLossLo = r.U32().value_or(0);
  uint32_t alarmLo = r.U32().value_or(0);
  // The masks arrive split: the low halves stand together here, the high halves only after the
  // skipped fields.
  r.Skip(24 + 12);
  out["reserved_ffffffff"] = r.U32().value_or(0) == 0xFFFFFFFF;
  r.Skip(24);
  // The high halves come in the opposite order to the low ones, alarm before video loss.
  uint32_t alarmHi = r.U32().value_or(0);
  uint32_t videoLossHi = r.U32().value_or(0);
  out["video_loss"] = Channels(videoLossLo, videoLossHi);
  out["alarm"] = Channels(alarmLo, alarmHi);
  return out;
}

Json::Value DeviceInfo(std::span<const uint8_t> m) {
  // 91 is where the fixed part ends and the channel entries begin: the 4 bytes passed over below
  // plus 87 read or skipped before the loop.
  if (m.size() < 91) return Malformed(m[0], m.size());
  zel::ByteReader r(m.subspan(4));
  Json::Value out;
  out["type"] = "deviceinfo";
  out["time"] = TimeText(r);
  r.Skip(4);
  out["channel_count"] = r.U32().value_or(0);
  // The number of entries that follow, read separately from channel_count and not reported itself.
  uint32_t entries = r.U32().value_or(0);
  r.Skip(4);
  out["storage_groups"] = r.U32().value_or(0);
  r.Skip(8);
  out["http_port"] = r.U16().value_or(0);
  r.Skip(2 + 1 + 31 + 7);
  Json::Value channels(Json::arrayValue);
  // The cap of 64 bounds the work whatever count the message claims.
  for (uint32_t i = 0; i < entries && i < 64; ++i) {
    auto index = r.U32();
    bool skipped = r.Skip(8);
    auto name = r.Text();
    // One incomplete entry discards the channels already read, so a reader never sees a partial
    // list.
    if (!index || !skipped || !name) return Malformed(m[0], m.size());
    Json::Value channel;
    channel["index"] = *index;
    channel["name"] = *name;
    channels.append(channel);
  }
  out["channels"] = channels;
  return out;
}

Json::Value Event(std::span<const uint8_t> m) {
  if (m.size() < kEventRecordSize) return Malformed(m[0], m.size());
  zel::ByteReader r(m.subspan(2));
  Json::Value out;
  out["type"] = "event";
  out["subtype"] = r.U16().value_or(0);
  out["time"] = TimeText(r);
  out["length"] = r.U32().value_or(0);
  r.Skip(8);
  // Shifted to count from 1, matching the lists made by Channels: a raw 0 is reported as channel
  // 1.
  out["channel"] = r.U32().value_or(0) + 1;
  return out;
}

Json::Value DiskSummary(std::span<const uint8_t> m) {
  if (m.size() < kDiskSummarySize) return Malformed(m[0], m.size());
  zel::ByteReader r(m.subspan(1));
  Json::Value out;
  out["type"] = "diskreport";
  out["requested"] = r.U8().value_or(0) == 1;
  r.Skip(6);
  out["groups"] = r.U32().value_or(0);
  out["time"] = TimeText(r);
  r.Skip(4);
  // 64-bit sizes come as two 32-bit words, low word first: low 0 and high 1 make 4294967296.
  uint64_t total = r.U32().value_or(0);
  total |= uint64_t{r.U32().value_or(0)} << 32;
  uint64_t free = r.U32().value_or(0);
  free |= uint64_t{r.U32().value_or(0)} << 32;
  out["total_bytes"] = static_cast<Json::UInt64>(total);
  out["free_bytes"] = static_cast<Json::UInt64>(free);
  return out;
}

Json::Value DiskAlarm(std::span<const uint8_t> m) {
  if (m.size() < kDiskAlarmSize) return Malformed(m[0], m.size());
  zel::ByteReader r(m.subspan(2));
  Json::Value out;
  out["type"] = "diskalarm";
  out["kind"] = r.U16().value_or(0);
  r.Skip(4);
  out["time"] = TimeText(r);
  // Starts at byte 24, just where the time ends (2 + 2 + 4 + 16), and gives the reader 260 bytes
  // at most. The subspan needs 284 bytes in the message, so kDiskAlarmSize must not be less.
  auto name = zel::ByteReader(m.subspan(24, 260)).Text();
  out["disk"] = name.value_or("");
  return out;
}

uint64_t U64(zel::ByteReader& r) {
  // Read in its own statement because C++ does not fix the order in which the operands of | are
  // evaluated, and the low word must be taken first.
  uint64_t low = r.U32().value_or(0);
  return low | uint64_t{r.U32().value_or(0)} << 32;
}

// One code carries two layouts. Subcode 0 lists channels and disk names for each group; any other
// value gives recording days and a pair of sizes for each disk. Both share the 24-byte header
// checked here.
Json::Value Storage(std::span<const uint8_t> m) {
  if (m.size() < 24) return Malformed(m[0], m.size());
  zel::ByteReader r(m.subspan(1));
  uint8_t subcode = r.U8().value_or(0);
  uint16_t groups = r.U16().value_or(0);
  r.Skip(4);
  Json::Value out;
  out["type"] = subcode == 0 ? "storage_info" : "storage_report";
  out["time"] = TimeText(r);
  Json::Value list(Json::arrayValue);
  for (uint16_t g = 0; g < groups && g < 16; ++g) {
    Json::Value group;
    Json::Value disks(Json::arrayValue);
    if (subcode == 0) {
      r.Skip(8);
      uint32_t lo = r.U32().value_or(0);
      uint32_t hi = r.U32().value_or(0);
      group["channels"] = Channels(lo, hi);
      auto count = r.U32();
      if (!count) return Malformed(m[0], m.size());
      for (uint32_t d = 0; d < *count && d < 256; ++d) {
        auto name = r.Text();
        if (!name) return Malformed(m[0], m.size());
        disks.append(*name);
      }
    } else {
      r.Skip(16);
      group["recording_days"] = r.U32().value_or(0);
      r.Skip(8);
      auto count = r.U32();
      // Each disk takes 16 bytes, so a count the message cannot hold is refused before the loop.
      // The product is 64-bit because a count of 0x10000000 times 16 would wrap to 0 in 32 bits
      // and pass.
      if (!count || r.Remaining() < uint64_t{*count} * 16) return Malformed(m[0], m.size());
      for (uint32_t d = 0; d < *count; ++d) {
        Json::Value disk;
        disk["total_bytes"] = static_cast<Json::UInt64>(U64(r));
        disk["free_bytes"] = static_cast<Json::UInt64>(U64(r));
        disks.append(disk);
      }
    }
    group["disks"] = disks;
    list.append(group);
  }
  out["groups"] = list;
  return out;
}

Json::Value Hello(std::span<const uint8_t> m) {
  if (m.size() < kHelloSize) return Malformed(m[0], m.size());
  zel::ByteReader r(m.subspan(4));
  Json::Value out;
  out["type"] = "hello";
  out["a"] = r.U32().value_or(0);
  out["b"] = r.U32().value_or(0);
  out["c"] = r.U32().value_or(0);
  out["key_length"] = r.U32().value_or(0);
  return out;
}

Json::Value Simple(const char* type) {
  Json::Value out;
  out["type"] = type;
  return out;
}

}  // namespace

Json::Value DecodeBridgeMessage(std::span<const uint8_t> message) {
  // Must come first, since the switch reads byte 0.
  if (message.empty()) return Malformed(0, 0);
  switch (message[0]) {
    case ZELCMD_UNSUPPORTED: {
      // The code being reported is in the second byte.
      if (message.size() < 2) return Malformed(message[0], message.size());
      Json::Value out = Simple("unsupported");
      out["code"] = message[1];
      return out;
    }
    case ZELCMD_LOGOUT: return Simple("logout");
    case ZELCMD_KEEPALIVE: return Simple("keepalive");
    case ZELCMD_SERVERLIST: return Simple("serverlist_request");
    case ZELCMD_HELLO: return Hello(message);
    case ZELCMD_STATUS: return Status(message);
    case ZELCMD_DEVICEINFO: return DeviceInfo(message);
    case ZELCMD_EVENT: return Event(message);
    case ZELCMD_DISKREPORT: return DiskSummary(message);
    case ZELCMD_DISKALARM: return DiskAlarm(message);
    case ZELCMD_STORAGE: return Storage(message);
    // Keeps the code and length, so a message with no decoder still shows up in the output.
    default: {
      Json::Value out = Simple("unknown");
      out["code"] = message[0];
      out["length"] = static_cast<Json::UInt>(message.size());
      return out;
    }
  }
}

}  // namespace station
