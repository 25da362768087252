/*
 * Turns single recorder records into changes of the device description and the two channel masks,
 * and resolves the disk that an alarm names. A channel list rewrites every slot and yields a fresh
 * video-loss mask, while a channel alarm changes one channel's bits in the caller's masks. Nothing
 * is kept between calls.
 */
#include "bridge/link/uniview_rules.h"

#include <algorithm>

#include "bridge/config/link_record.h"

namespace {

constexpr int32_t kChannelOffline = 0;
constexpr int32_t kChannelOnline = 1;
constexpr int32_t kOffReasonVideoLoss = 6;

}  // namespace

void ApplyUniviewDeviceInfo(const UniviewDeviceInfo& info, ZELDEVICE& device) {
  SetFieldText(device.szDeviceType, info.DeviceName);
  SetFieldText(device.szMac, "");
}

ChannelMasks ApplyUniviewChannelList(const UniviewChannelList& list, ZELDEVICE& device) {
  ChannelMasks videoLoss;
  // The count comes from the recorder's own field, the slots below from the entries received, so
  // the two may differ; a count of 70 is stored as 64.
  int32_t count = std::clamp<int32_t>(list.count, 0, kMaxChannels);
  device.wChannelCount = static_cast<uint16_t>(count);
  device.wIpChannelOffset = 0;
  size_t listed = std::min<size_t>(list.channels.size(), kMaxChannels);
  for (size_t i = 0; i < kMaxChannels; ++i) {
    if (i >= listed) {
      SetFieldText(device.szChannelName[i], "");
      device.byConfigured[i] = 0;
      continue;
    }
    const UniviewChannelInfo& channel = list.channels[i];
    SetFieldText(device.szChannelName[i], channel.Name);
    bool lost = false;
    if (channel.Status == kChannelOffline || channel.Status == kChannelOnline) {
      device.byConfigured[i] = static_cast<uint8_t>(channel.Status);
      // An online channel with off reason 6 stays configured yet counts as lost.
      lost = channel.Status != kChannelOnline || channel.OffReason == kOffReasonVideoLoss;
    } else {
      device.byConfigured[i] = 0;
    }
    if (lost) videoLoss.Set(static_cast<int>(i));
  }
  return videoLoss;
}

bool ApplyUniviewChannelAlarm(const UniviewAlarmReport& report, ChannelMasks& videoLoss,
                              ChannelMasks& alarm) {
  int channel = report.Channel;
  // Channels count from 0. Unchecked, 64 would land on bit 0 of the high word, which is channel
  // 33.
  if (channel < 0 || channel >= kMaxChannels) return false;
  switch (report.AlarmKind) {
    case kUniviewMotionOn:
      videoLoss.Clear(channel);
      alarm.Set(channel);
      return false;
    case kUniviewMotionOff:
      videoLoss.Clear(channel);
      alarm.Clear(channel);
      return false;
    case kUniviewVideoLossOn:
      videoLoss.Set(channel);
      return false;
    case kUniviewVideoLossOff:
      videoLoss.Clear(channel);
      return false;
    case kUniviewTamperOn:
      return true;
    default:
      return false;
  }
}

bool IsUniviewDiskAlarm(int32_t alarmKind) {
  return alarmKind == kUniviewDiskOnline || alarmKind == kUniviewDiskOffline ||
         alarmKind == kUniviewDiskAbnormal || alarmKind == kUniviewRecordingSpaceUsedUp;
}

std::optional<size_t> UniviewAlarmDiskIndex(int32_t alarmSrcId,
                                            const std::vector<uint8_t>& knownDiskIds) {
  if (alarmSrcId < 1) return std::nullopt;
  // Known ids are single bytes: without this bound 257 would be cut to 1 and match disk 1.
  if (alarmSrcId <= UINT8_MAX) {
    auto found = std::find(knownDiskIds.begin(), knownDiskIds.end(), static_cast<uint8_t>(alarmSrcId));
    if (found != knownDiskIds.end()) return static_cast<size_t>(found - knownDiskIds.begin());
  }
  // With known ids 1 and 3, source 3 gives index 1, source 2 gives nothing and source 17 gives
  // kMaxAddressedDisks.
  if (static_cast<size_t>(alarmSrcId - 1) >= kMaxAddressedDisks) return kMaxAddressedDisks;
  return std::nullopt;
}
