/*
 * Maps the recorder's channel texts and status words onto the link's 0-based channels, masks and
 * disk states. Channel list and alarms both resolve their texts through RaysharpChannelIndex,
 * which needs the IP offset that ApplyRaysharpDeviceInfo derives, so the identity has to be
 * applied first for IP channels to land right. The channel list yields a fresh video-loss mask,
 * while the alarms edit the masks they are given.
 */
#include "bridge/link/raysharp_rules.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "bridge/config/link_record.h"
#include "bridge/recorders/json_text.h"

namespace {

using recorders::ContainsNoCase;

// A decimal number at the start of the text, as atoi reads it; 0 without digits.
int64_t LeadingNumber(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  // The sign is taken by hand because from_chars does not accept a leading plus.
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  // Only a number too large for 64 bits ends here; the limit returned is still far outside the
  // channel range.
  if (error == std::errc::result_out_of_range) return negative ? INT32_MIN : INT32_MAX;
  if (error != std::errc()) return 0;
  return negative ? -value : value;
}

bool IsConfiguredStatus(std::string_view status) {
  // "NotPaired" is an empty slot, as "NotConfigured" is.
  return !ContainsNoCase(status, "notconfigured") && !ContainsNoCase(status, "notpaired");
}

bool IsUpStatus(std::string_view status) {
  // Battery cameras sleep while idle; their video comes back with the next event.
  return ContainsNoCase(status, "online") || ContainsNoCase(status, "sleep");
}

}  // namespace

int RaysharpChannelIndex(std::string_view channel, uint16_t ipChannelOffset) {
  int64_t number = 0;
  if (channel.size() < 5) {
    // "CH7" gives 7 and so index 6. The min keeps substr from throwing on a text shorter than two
    // characters; such a text reads as 0 and ends as -1.
    number = LeadingNumber(channel.substr(std::min<size_t>(2, channel.size())));
  } else {
    // With an offset of 8, "IP CH2" gives 2 + 8 = 10, index 9.
    number = LeadingNumber(channel.substr(5)) + ipChannelOffset;
  }
  int64_t index = number - 1;
  return index >= 0 && index < kMaxChannels ? static_cast<int>(index) : -1;
}

void ApplyRaysharpDeviceInfo(const recorders::RaysharpDeviceInfo& info, ZELDEVICE& device) {
  // A count below 1 leaves the earlier channel count in place.
  if (info.channelNum >= 1)
    device.wChannelCount = static_cast<uint16_t>(std::min<int64_t>(info.channelNum, kMaxChannels));
  // Beyond this test the system channels number between 1 and the total, so the subtraction cannot
  // go negative. 16 channels with 8 of them system channels give an offset of 8.
  if (info.sysChannelNum < 1 || info.sysChannelNum > info.channelNum) {
    device.wIpChannelOffset = 0;
  } else {
    device.wIpChannelOffset =
        static_cast<uint16_t>(std::min<int64_t>(info.channelNum - info.sysChannelNum, kMaxChannels));
  }
  SetFieldText(device.szDeviceType, info.deviceType);
  SetFieldText(device.szMac, info.macAddr);
}

ChannelMasks ApplyRaysharpChannelList(std::span<const recorders::RaysharpChannelItem> items,
                                      ZELDEVICE& device) {
  ChannelMasks videoLoss;
  size_t count = std::min<size_t>(items.size(), kMaxChannels);
  for (size_t k = 0; k < count; ++k) {
    const recorders::RaysharpChannelItem& item = items[k];
    // The channel text names slot k, the item's place in the list; a non-empty channelName then
    // goes to the slot the text resolves to. In a list in channel order both are the same slot.
    if (!item.channel.empty()) SetFieldText(device.szChannelName[k], item.channel);
    int index = RaysharpChannelIndex(item.channel, device.wIpChannelOffset);
    if (index < 0) continue;
    if (!item.channelName.empty()) SetFieldText(device.szChannelName[index], item.channelName);
    bool lost = item.videoloss;
    device.byConfigured[index] = 1;
    if (!IsConfiguredStatus(item.connectStatus)) {
      device.byConfigured[index] = 0;
      // An unconfigured slot has no video to lose, whatever its videoloss flag says.
      lost = false;
    }
    if (lost) videoLoss.Set(index);
  }
  return videoLoss;
}

// Both masks come in with the last known state, and channels no element names keep their bits. A
// non-empty connect status decides whether a channel is up; the videoloss flag counts only without
// one.
void ApplyRaysharpAlarms(std::span<const recorders::RaysharpChannelAlarm> elements,
                         uint16_t ipChannelOffset, ChannelMasks& videoLoss, ChannelMasks& alarm,
                         std::vector<uint32_t>& tamperChannels) {
  for (const recorders::RaysharpChannelAlarm& element : elements) {
    int index = RaysharpChannelIndex(element.channel, ipChannelOffset);
    if (index < 0) continue;
    if (!element.hasVideoloss && !element.hasMotion && !element.hasConnectStatus) {
      if (element.hasIntSubtype && element.intAlarmVal &&
          ContainsNoCase(element.intSubtype, "video_tamper")) {
        tamperChannels.push_back(static_cast<uint32_t>(index));
      }
      // An element that carries only an internal alarm says nothing about video or motion.
      continue;
    }
    bool up = false;
    if (!element.connectStatus.empty()) {
      if (!IsConfiguredStatus(element.connectStatus)) continue;
      if (IsUpStatus(element.connectStatus)) {
        up = true;
      } else {
        videoLoss.Set(index);
      }
    } else if (!element.videoloss) {
      up = true;
    } else {
      videoLoss.Set(index);
    }
    // A channel that is down keeps its last motion bit, since motion is read only from channels
    // that are up.
    if (!up) continue;
    videoLoss.Clear(index);
    if (element.motion) {
      alarm.Set(index);
    } else {
      alarm.Clear(index);
    }
  }
}

RaysharpDiskStatus ClassifyRaysharpDiskStatus(std::string_view status) {
  if (status.empty()) return RaysharpDiskStatus::kUnknown;
  if (ContainsNoCase(status, "normal")) return RaysharpDiskStatus::kNormal;
  if (ContainsNoCase(status, "full")) return RaysharpDiskStatus::kFull;
  if (ContainsNoCase(status, "nohdd")) return RaysharpDiskStatus::kNoDisk;
  if (ContainsNoCase(status, "backup") || ContainsNoCase(status, "raidhdd"))
    return RaysharpDiskStatus::kTolerated;
  // Unlisted words count as errors, so a further healthy word must be added above or it raises
  // alarms.
  return RaysharpDiskStatus::kError;
}

std::string RaysharpDiskName(std::string_view model, std::string_view serial) {
  size_t end = model.find_last_not_of(' ');
  // A model of "ABC  " with serial "A1" gives "ABC (SN: A1)"; an all-blank model becomes empty.
  model = end == std::string_view::npos ? std::string_view{} : model.substr(0, end + 1);
  std::string name(model);
  name += " (SN: ";
  name += serial;
  name += ")";
  return name;
}
