/*
 * Serializes the link's outgoing messages into byte vectors, each opening with its command code.
 * The order of the ByteWriter calls is the wire layout, so moving, adding or resizing a field
 * shifts everything after it. The builders keep no state and take the time as a parameter, so
 * equal input gives equal bytes. Counts go out ahead of the entries they describe, which is why
 * the device and storage builders work them out before writing. The two logins return nullopt
 * instead of a cut message when the payload does not fit.
 */
#include "bridge/link/outbound_messages.h"

#include <algorithm>
#include <cstring>

#include "bridge/link/byte_io.h"
#include "platform/text_encoding.h"

namespace zel {

const uint8_t kKeepaliveMessage[1] = {ZELCMD_KEEPALIVE};
const uint8_t kServerListRequest[1] = {ZELCMD_SERVERLIST};
const uint8_t kLogoutMessage[1] = {ZELCMD_LOGOUT};

namespace {

// The groups a storage message covers: up to the first group without disks.
size_t UsedGroups(std::span<const ZELSTORAGEGROUP> groups, bool includeEmpty) {
  for (size_t i = 0; i < groups.size(); ++i) {
    // With disk counts 2, 0, 1 the storage info covers two groups, the empty one included, and the
    // storage report one. The third group is reached by neither.
    if (groups[i].disks.empty()) return includeEmpty ? i + 1 : i;
  }
  return groups.size();
}

// Both storage forms open alike: code, form, group count, a zero word and the time.
void StorageHeader(ByteWriter& w, uint8_t form, size_t usedGroups, const platform::SYSTEMTIME& now) {
  w.U8(ZELCMD_STORAGE);
  w.U8(form);
  w.U16(static_cast<uint16_t>(usedGroups));
  w.U32(0);
  // Code, form, count and zero word take 1 + 1 + 2 + 4 = 8 bytes, which puts the time at
  // kStorageInfoTimeOffset. A field added before it has to move that constant too.
  w.Time(now);
}

}  // namespace

std::vector<uint8_t> BuildHello() {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U8(ZELCMD_HELLO);
  w.U8(0);
  w.U8(1);
  w.U8(2);
  w.U32(9);
  w.U32(3);
  w.U32(1);
  w.U32(0);
  return out;
}

std::vector<uint8_t> BuildUnsupported(uint8_t inboundCode) { return {ZELCMD_UNSUPPORTED, inboundCode}; }

std::optional<std::vector<uint8_t>> BuildPlainLogin(std::span<const uint8_t> credentialBlock) {
  // The 3 counts the bytes put before the block. An empty block passes and gives a three-byte
  // message, whereas the encrypted form refuses empty input.
  if (3 + credentialBlock.size() > kPlainLoginCapacity) return std::nullopt;
  std::vector<uint8_t> out = {ZELCMD_LOGIN, 1, 1};
  out.insert(out.end(), credentialBlock.begin(), credentialBlock.end());
  return out;
}

std::optional<std::vector<uint8_t>> BuildEncryptedLogin(std::span<const uint8_t> ciphertext) {
  if (ciphertext.empty() || 3 + ciphertext.size() > kEncryptedLoginCapacity) return std::nullopt;
  std::vector<uint8_t> out = {ZELCMD_LOGIN, 1, 2};
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

std::vector<uint8_t> BuildStatus(const ZELSTATUS& status) {
  std::vector<uint8_t> out;
  out.reserve(kStatusMessageSize);
  ByteWriter w(out);
  w.U8(ZELCMD_STATUS);
  w.U32(status.dwSize);
  w.Time(status.tmChange);
  w.U32(status.dwVideoLossLo);
  w.U32(status.dwAlarmLo);
  w.Bytes(status.reserved1);
  for (uint32_t value : status.reserved2) w.U32(value);
  w.U32(status.dwReserved3);
  w.Bytes(status.reserved4);
  // The high words follow in the opposite order to the low ones: alarm before video loss here,
  // video loss before alarm above.
  w.U32(status.dwAlarmHi);
  w.U32(status.dwVideoLossHi);
  return out;
}

std::vector<uint8_t> BuildDeviceInfo(const ZELDEVICE& device, uint16_t recorderHttpPort,
                                     const platform::SYSTEMTIME& now) {
  uint32_t channelCount = std::min<uint32_t>(device.wChannelCount, kMaxChannels);
  uint32_t entries = 0;
  // Counted ahead because the number precedes the entries; the test must stay the same as in the
  // loop that writes them. With 8 channels of which 3 are configured, channelCount is 8 and
  // entries 3.
  for (int i = 0; i < kMaxChannels; ++i) entries += device.byConfigured[i] != 0;

  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U8(ZELCMD_DEVICEINFO);
  w.U8(1);
  w.U16(kDeviceInfoHeaderSize);
  w.Time(now);
  w.U8(0);
  // This byte is at kDeviceInfoFlagOffset: 4 bytes before the time, 16 of time and one more make
  // 21.
  w.U8(1);
  w.U8(1);
  w.U8(0);
  w.U32(channelCount);
  w.U32(entries);
  w.U32(0);
  w.U32(1);
  w.U16(12);
  w.U16(16);
  w.U16(5);
  w.U16(4);
  w.U16(recorderHttpPort);
  w.U16(recorderHttpPort);
  w.U8(3);
  w.Zeros(31);
  w.Text("CH%d");
  w.Text("");
  w.Text("");
  for (int i = 0; i < kMaxChannels; ++i) {
    if (device.byConfigured[i] == 0) continue;
    // Entries carry their own index, so gaps survive: with channels 0 and 5 configured, two
    // entries go out, numbered 0 and 5.
    w.U32(static_cast<uint32_t>(i));
    w.U8(1);
    w.U8(1);
    w.Zeros(4);
    w.Zeros(2);
    const char* name = device.szChannelName[i];
    // The length is bounded because a name that fills its 32 bytes has no terminator.
    w.Text(std::string_view(name, strnlen(name, 32)));
  }
  return out;
}

std::vector<uint8_t> BuildTamperEvent(uint32_t channelIndex, const platform::SYSTEMTIME& time) {
  std::vector<uint8_t> out;
  out.reserve(kEventRecordSize);
  ByteWriter w(out);
  w.U8(ZELCMD_EVENT);
  w.U8(0);
  w.U16(12);
  w.Time(time);
  // The record states its own length, while reserve only sets capacity. A change to the fields
  // therefore needs kEventRecordSize changed with it.
  w.U32(kEventRecordSize);
  w.U8(0);
  w.U32(0);
  w.U16(0);
  w.U8(0);
  w.U32(channelIndex);
  w.U32(2);
  w.U32(0);
  w.U32(1);
  w.Zeros(128);
  return out;
}

std::vector<uint8_t> BuildDiskSummary(bool requested, uint32_t groupCount, const platform::SYSTEMTIME& now,
                                      uint64_t totalBytes, uint64_t freeBytes) {
  std::vector<uint8_t> out;
  out.reserve(kDiskSummarySize);
  ByteWriter w(out);
  w.U8(ZELCMD_DISKREPORT);
  w.U8(requested ? 1 : 0);
  w.U16(0);
  w.U32(kDiskSummarySize);
  w.U32(groupCount);
  w.Time(now);
  w.U32(0);
  w.U64(totalBytes);
  w.U64(freeBytes);
  w.Zeros(16);
  w.U32(0);
  w.U32(0xFFFFFFFF);
  return out;
}

std::vector<uint8_t> BuildDiskAlarm(uint16_t kind, const platform::SYSTEMTIME& time, std::string_view diskName) {
  std::vector<uint8_t> out;
  out.reserve(kDiskAlarmSize);
  ByteWriter w(out);
  w.U8(ZELCMD_DISKALARM);
  w.U8(0);
  w.U16(kind);
  w.U32(kDiskAlarmSize);
  w.Time(time);
  std::string_view name = platform::Utf8BytePrefix(diskName.substr(0, diskName.find('\0')), 259);
  w.Bytes({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  // Pads the name field to 260 bytes. The 259 limit keeps at least one terminating zero and this
  // subtraction from wrapping: a 10-byte name gets 250 zeros.
  w.Zeros(260 - name.size());
  return out;
}

std::vector<uint8_t> BuildStorageInfo(std::span<const ZELSTORAGEGROUP> groups, const platform::SYSTEMTIME& now) {
  size_t used = UsedGroups(groups, true);
  std::vector<uint8_t> out;
  ByteWriter w(out);
  StorageHeader(w, 0, used, now);
  for (size_t g = 0; g < used; ++g) {
    const ZELSTORAGEGROUP& group = groups[g];
    w.U8(group.byType);
    w.U32(0);
    w.U16(0);
    w.U8(0);
    w.U32(group.channels.lo);
    w.U32(group.channels.hi);
    w.U32(static_cast<uint32_t>(group.disks.size()));
    // Going through c_str ends the text at the first zero byte of the name.
    for (const auto& disk : group.disks) w.Text(std::string_view(disk->name.c_str()));
  }
  return out;
}

std::vector<uint8_t> BuildStorageReport(std::span<const ZELSTORAGEGROUP> groups, const platform::SYSTEMTIME& now) {
  size_t used = UsedGroups(groups, false);
  std::vector<uint8_t> out;
  ByteWriter w(out);
  StorageHeader(w, 1, used, now);
  for (size_t g = 0; g < used; ++g) {
    const ZELSTORAGEGROUP& group = groups[g];
    w.Zeros(16);
    w.U32(0);  // recording days: the group's recording start is never known
    w.U32(0);
    w.U32(0);
    w.U32(static_cast<uint32_t>(group.disks.size()));
    for (const auto& disk : group.disks) {
      // Sizes go without a name or id, in the same disk order as the names in the storage info.
      w.U64(disk->qwTotalBytes);
      w.U64(disk->qwFreeBytes);
    }
  }
  return out;
}

}  // namespace zel
