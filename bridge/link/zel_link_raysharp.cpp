// Reports of Raysharp-family recorders: identity, channel list, alarms and disks. Each handler
// runs under the connection lock (OnReport holds it) and takes the reply text as it came.
#include <chrono>
#include <cstdio>
#include <strings.h>
#include <thread>

#include "bridge/link/raysharp_rules.h"
#include "bridge/link/zel_link.h"
#include "bridge/recorders/raysharp_documents.h"
#include "bridge/support/bridge_tick.h"

namespace {

// Disk alarm kinds as the station knows them.
constexpr uint16_t kAlarmFull = 1;
constexpr uint16_t kAlarmError = 2;
constexpr uint16_t kAlarmMissing = 3;

// Lets the recorder client's logout go out before the station connection is dropped.
constexpr auto kDiskLossPause = std::chrono::milliseconds(500);

// Sets one bit per channel from 0 up: a count of 4 sets channels 0 to 3. Counts above kMaxChannels
// are cut off there, so Set gets no index beyond the masks' range.
ChannelMasks AllChannels(uint16_t count) {
  ChannelMasks masks;
  for (int i = 0; i < count && i < kMaxChannels; ++i) masks.Set(i);
  return masks;
}

}  // namespace

// Parsing comes before the lock and any change, so a reply that cannot be parsed leaves m_device
// as it was.
void CZELLink::HandleRaysharpDeviceInfo(std::string_view json) {
  recorders::RaysharpDeviceInfo info;
  if (!recorders::ParseRaysharpDeviceInfo(json, info)) return;
  std::lock_guard lock(m_connectionLock);
  ApplyRaysharpDeviceInfo(info, m_device);
}

void CZELLink::HandleRaysharpChannelList(std::string_view json) {
  std::vector<recorders::RaysharpChannelItem> items;
  if (!recorders::ParseRaysharpChannelList(json, items)) return;
  std::lock_guard lock(m_connectionLock);
  ChannelMasks lost = ApplyRaysharpChannelList(items, m_device);
  {
    std::lock_guard queue(m_queueLock);
    // Only ever set here: a channel's video comes back through the alarm reports.
    ChannelMasks videoLoss = m_status.VideoLoss();
    videoLoss |= lost;
    m_status.SetVideoLoss(videoLoss);
    // Kept equal to the status block, so that HandleRaysharpAlarms compares its next report with
    // masks that already include these losses and does not queue them a second time.
    m_currentVideoLoss = videoLoss;
  }
  // Runs before the registration request, so that the message describes the channels just applied.
  // It takes the connection lock that this method already holds, so that lock has to be recursive.
  RebuildDeviceInfo();
  char note[96];
  std::snprintf(note, sizeof(note), "%s [%s]", m_device.szDeviceType, m_device.szMac);
  RequestRegistration();
  SetStatusNote(note);
}

void CZELLink::HandleRaysharpAlarms(std::string_view json) {
  std::vector<recorders::RaysharpChannelAlarm> elements;
  if (!recorders::ParseRaysharpAlarms(json, elements)) return;
  std::lock_guard lock(m_connectionLock);
  // The report is applied to copies, which leaves the previous masks in place for the comparisons
  // below.
  ChannelMasks videoLoss = m_currentVideoLoss;
  ChannelMasks alarm = m_currentAlarm;
  std::vector<uint32_t> tampered;
  ApplyRaysharpAlarms(elements, m_device.wIpChannelOffset, videoLoss, alarm, tampered);

  platform::SYSTEMTIME now = platform::GetLocalTime();
  int32_t tick = 0;
  GetBridgeTick(tick);
  // Tamper events are queued for each channel in the list, with no comparison to an earlier
  // report, unlike the two mask changes below.
  for (uint32_t channel : tampered) QueueTamperEvent(channel, now);
  if (videoLoss != m_currentVideoLoss) {
    m_currentVideoLoss = videoLoss;
    QueueVideoLossChange(videoLoss, now, tick);
  }
  // Queues a change only when the masks differ, and then the whole new masks: going from channel 0
  // alone to channels 0 and 1 queues one entry with both bits set, while the same report again
  // queues nothing.
  if (alarm != m_currentAlarm) {
    m_currentAlarm = alarm;
    QueueAlarmChange(alarm, now, tick);
  }
}

// The first list after a storage reset fills group 0 and builds the storage info. Later lists are
// matched to those disks by serial number and update sizes and states. When the number of disks
// differs from the known one, the station connection is dropped so that the storage can be
// described afresh.
void CZELLink::HandleRaysharpDisks(std::string_view json) {
  std::vector<recorders::RaysharpDisk> disks;
  if (!recorders::ParseRaysharpDisks(json, disks)) return;
  std::lock_guard lock(m_connectionLock);
  platform::SYSTEMTIME now = platform::GetLocalTime();

  size_t known = 0;
  bool built = false;
  {
    std::lock_guard data(m_dataLock);
    known = m_groups[0].disks.size();
    built = m_storageInfoBuilt;
  }
  if (disks.empty()) {
    // No known disk can be named here, so the index passed is kMaxAddressedDisks, one past the
    // highest that the search for missing disks below can yield.
    if (known == 0) RaiseDiskAlarm(kMaxAddressedDisks, kAlarmMissing, now);
    // With two or more known disks an empty list is taken as a glitch of the recorder.
    if (known != 1) return;
  }

  if (!built) {
    // First list since the station connection came up: the disks as the recorder has them.
    {
      std::lock_guard data(m_dataLock);
      ZELSTORAGEGROUP& group = m_groups[0];
      group.channels = AllChannels(m_device.wChannelCount);
      group.disks.clear();
      // The totals start from zero and are summed from the disks that are kept, so they match the
      // entries in the group.
      group.qwTotalBytes = 0;
      group.qwFreeBytes = 0;
      for (const recorders::RaysharpDisk& reported : disks) {
        if (!reported.hasTotalSize) continue;
        auto disk = std::make_unique<tagQBDISKINFO>();
        disk->byDiskId = static_cast<uint8_t>(reported.id);
        disk->byPresent = 1;
        disk->qwTotalBytes = DiskBytesFromMiB(reported.totalSizeMiB);
        disk->qwFreeBytes = DiskBytesFromMiB(reported.freeSizeMiB);
        // The serial is the key by which later lists find this disk again; the reported id is not
        // used for that.
        disk->serial = reported.serial;
        disk->name = RaysharpDiskName(reported.model, reported.serial);
        group.qwTotalBytes += disk->qwTotalBytes;
        group.qwFreeBytes += disk->qwFreeBytes;
        group.disks.push_back(std::move(disk));
      }
    }
    // Called after the block above has released m_dataLock, which BuildStorageInfo takes itself.
    // It also sets m_storageInfoBuilt, so the next list takes the comparing path below.
    BuildStorageInfo();
    return;
  }

  std::vector<bool> seen(known, false);
  // Filled while m_dataLock is held and raised only after it is released, as pairs of disk index
  // and alarm kind.
  std::vector<std::pair<size_t, uint16_t>> alarms;
  size_t healthy = 0;
  bool sizesUpdated = false;
  {
    std::lock_guard data(m_dataLock);
    ZELSTORAGEGROUP& group = m_groups[0];
    // Summed anew from each list; without the reset, every report would add the same disks to the
    // totals again.
    group.qwTotalBytes = 0;
    group.qwFreeBytes = 0;
    for (const recorders::RaysharpDisk& reported : disks) {
      size_t i = 0;
      // Serials are compared without regard to case. If none matches, i ends at the size of the
      // list and the reported disk is skipped: it changes no known entry and shows only in the
      // count comparison further down.
      while (i < group.disks.size() && strcasecmp(group.disks[i]->serial.c_str(),
                                                  reported.serial.c_str()) != 0)
        ++i;
      if (i == group.disks.size()) continue;
      tagQBDISKINFO& disk = *group.disks[i];
      seen[i] = true;
      if (reported.hasTotalSize) {
        disk.qwTotalBytes = DiskBytesFromMiB(reported.totalSizeMiB);
        disk.qwFreeBytes = DiskBytesFromMiB(reported.freeSizeMiB);
        group.qwTotalBytes += disk.qwTotalBytes;
        group.qwFreeBytes += disk.qwFreeBytes;
        sizesUpdated = true;
      }
      switch (ClassifyRaysharpDiskStatus(reported.status)) {
        case RaysharpDiskStatus::kNormal:
          disk.byAlarmSent = 0;
          disk.byState = kDiskNormal;
          ++healthy;
          break;
        case RaysharpDiskStatus::kFull:
          disk.byState = kDiskFull;
          alarms.emplace_back(i, kAlarmFull);
          break;
        case RaysharpDiskStatus::kNoDisk:
          disk.byState = kDiskMissing;
          alarms.emplace_back(i, kAlarmMissing);
          break;
        // Counts as healthy but leaves the state and the alarm mark as an earlier report set them.
        // An unknown status also leaves both alone but does not count as healthy.
        case RaysharpDiskStatus::kTolerated:
          ++healthy;
          break;
        case RaysharpDiskStatus::kError:
          disk.byState = kDiskError;
          alarms.emplace_back(i, kAlarmError);
          break;
        case RaysharpDiskStatus::kUnknown:
          break;
      }
    }
  }
  for (auto [index, kind] : alarms) RaiseDiskAlarm(index, kind, now);
  if (sizesUpdated) BuildDiskReport(false);

  if (disks.size() != known) {
    std::vector<size_t> missing;
    {
      std::lock_guard data(m_dataLock);
      for (size_t i = 0; i < known && i < kMaxAddressedDisks; ++i) {
        tagQBDISKINFO& disk = *m_groups[0].disks[i];
        // Skips disks whose presence agrees with this list. With three present disks known and
        // only the first and third reported, seen is true, false, true, and index 1 alone is
        // collected.
        if (seen[i] == (disk.byPresent != 0)) continue;
        disk.byAlarmSent = 0;
        missing.push_back(i);
      }
    }
    for (size_t index : missing) RaiseDiskAlarm(index, kAlarmMissing, now);
    // The station learns of a changed disk set only from a fresh storage info, which the
    // next list after a reconnection builds.
    if (HasStationConnection()) {
      if (m_client != nullptr) m_client->Disconnect();
      std::this_thread::sleep_for(kDiskLossPause);
      DropStationConnection();
    }
  }
  // With two known disks, one normal and one tolerated give 2 == 2 and clear the flag; a full,
  // missing, failed or unknown one leaves it as it is.
  if (healthy == known) {
    std::lock_guard data(m_dataLock);
    m_storageAlarmRaised = false;
  }
}
