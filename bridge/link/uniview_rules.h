#pragma once
// How reports of Uniview-family recorders change the link's device description and channel
// masks. Pure functions over the records the client built (bridge/recorders/lapi_records.h);
// the link calls them under its connection lock and queues what changed.

#include <cstdint>
#include <optional>
#include <vector>

#include "bridge/link/station_records.h"
#include "bridge/link/storage_records.h"
#include "bridge/recorders/lapi_records.h"

// Alarm kinds of the LAPI alarm table that concern the link.
enum : int32_t {
  kUniviewMotionOn = 7,
  kUniviewMotionOff = 8,
  kUniviewVideoLossOn = 10,
  kUniviewVideoLossOff = 11,
  kUniviewTamperOn = 12,
  kUniviewDiskOnline = 14,
  kUniviewDiskOffline = 15,
  kUniviewDiskAbnormal = 16,
  kUniviewRecordingSpaceUsedUp = 20,
};

// The device type text is the recorder's name; these recorders report no MAC here.
void ApplyUniviewDeviceInfo(const UniviewDeviceInfo& info, ZELDEVICE& device);

// Channel count, names and configured flags from the channel list, by position; returns the
// channels that report video loss. Slots past the list are no channels of this recorder.
ChannelMasks ApplyUniviewChannelList(const UniviewChannelList& list, ZELDEVICE& device);

// Applies one channel alarm to the video-loss and alarm masks; true when it is a tamper alarm
// for a valid channel (the caller queues its event record). Other kinds change nothing.
bool ApplyUniviewChannelAlarm(const UniviewAlarmReport& report, ChannelMasks& videoLoss,
                              ChannelMasks& alarm);

bool IsUniviewDiskAlarm(int32_t alarmKind);

// The index among the known disks (their ids, in list order) of the disk a disk alarm's
// source (1-based disk number) names: the known disk with that id, because empty bays are no
// known disks and list positions then differ from disk numbers. A number the bridge does not
// know and past the addressed disks gives kMaxAddressedDisks (the alarm concerns the storage as
// a whole); any other unknown source gives nothing (the alarm is dropped).
std::optional<size_t> UniviewAlarmDiskIndex(int32_t alarmSrcId,
                                            const std::vector<uint8_t>& knownDiskIds);
