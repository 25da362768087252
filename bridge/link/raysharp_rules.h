#pragma once
// How reports of Raysharp-family recorders change the link's device description and channel
// masks. Pure functions over the parsed replies (bridge/recorders/raysharp_documents.h); the
// link calls them under its connection lock and queues what changed.
//
// Recorders in the field write their status words in mixed case ("Online", "NotConfigured",
// "Video_Tamper", "Full"): every word here matches without regard to case.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/link/station_records.h"
#include "bridge/recorders/raysharp_documents.h"

// The 0-based channel index a channel text names, or -1 outside 0–63. Texts shorter than five
// characters are "CH" and a number; longer ones a five-character prefix ("IP CH") and a number
// counted after the recorder's own channels.
int RaysharpChannelIndex(std::string_view channel, uint16_t ipChannelOffset);

// Channel count, IP-channel offset, type and MAC texts from the identity reply.
void ApplyRaysharpDeviceInfo(const recorders::RaysharpDeviceInfo& info, ZELDEVICE& device);

// Names and configured flags from the channel list; returns the channels that report video
// loss (configured ones only).
ChannelMasks ApplyRaysharpChannelList(std::span<const recorders::RaysharpChannelItem> items,
                                      ZELDEVICE& device);

// Applies the alarm elements to the video-loss and alarm masks; channels with a tamper alarm
// are appended to tamperChannels.
void ApplyRaysharpAlarms(std::span<const recorders::RaysharpChannelAlarm> elements,
                         uint16_t ipChannelOffset, ChannelMasks& videoLoss, ChannelMasks& alarm,
                         std::vector<uint32_t>& tamperChannels);

enum class RaysharpDiskStatus {
  kUnknown,   // empty status: nothing changes
  kNormal,    // clears the disk's alarm
  kFull,      // alarm kind 1
  kNoDisk,    // alarm kind 3
  kTolerated, // backup or RAID member: healthy, no change
  kError,     // any other word: alarm kind 2
};
RaysharpDiskStatus ClassifyRaysharpDiskStatus(std::string_view status);

// "%s (SN: %s)": the model without its padding blanks, and the serial.
std::string RaysharpDiskName(std::string_view model, std::string_view serial);
