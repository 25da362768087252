/*
 * Parses the recorder's reply texts and applies them to the shared link state; a reply that does
 * not parse changes nothing. The identity supplies the IP-channel offset used by the later channel
 * list and alarms. The first disk list describes the storage, and later ones are matched against
 * that description by serial number. When the number of disks differs from the known one, the
 * station link is renewed so that a following list can describe the disks afresh.
 */
#include "bridge/link/raysharp_translation.h"

#include <strings.h>

#include <utility>

#include "bridge/link/raysharp_rules.h"
#include "bridge/link/station_protocol.h"

CRaysharpTranslation::CRaysharpTranslation(CLinkState& state, uint32_t diskLossPauseMs)
    : m_state(state), m_diskLossPauseMs(diskLossPauseMs) {}

void CRaysharpTranslation::Translate(int code, CLogClient& client, const char* json,
                                     const void* /*record*/) {
  // The handlers take a string_view, which must not be built from a null pointer.
  if (json == nullptr) return;
  switch (code) {
    case kReportDeviceInfo:
      HandleDeviceInfo(json);
      return;
    case kReportChannelList:
      HandleChannelList(json);
      return;
    case kReportStorage:
      HandleDisks(json, &client);
      return;
    case kReportAlarms:
      HandleAlarms(json);
      return;
    default:
      return;
  }
}

void CRaysharpTranslation::HandleDeviceInfo(std::string_view json) {
  recorders::RaysharpDeviceInfo info;
  if (!recorders::ParseRaysharpDeviceInfo(json, info)) return;
  m_state.EditDevice([&](ZELDEVICE& device) { ApplyRaysharpDeviceInfo(info, device); });
}

void CRaysharpTranslation::HandleChannelList(std::string_view json) {
  std::vector<recorders::RaysharpChannelItem> items;
  if (!recorders::ParseRaysharpChannelList(json, items)) return;
  ChannelMasks lost;
  // lost is filled inside the callback and used right after, so this relies on EditDevice running
  // the callback before it returns.
  m_state.EditDevice([&](ZELDEVICE& device) { lost = ApplyRaysharpChannelList(items, device); });
  // The session's event checks report motion as it is; until then it stays as last seen.
  m_state.ChannelListReported({lost, m_state.CurrentChannels().alarm});
}

void CRaysharpTranslation::HandleAlarms(std::string_view json) {
  std::vector<recorders::RaysharpChannelAlarm> elements;
  if (!recorders::ParseRaysharpAlarms(json, elements)) return;
  // Starting from the current masks lets a report that names only some channels leave the others
  // as they were.
  CLinkState::ChannelState channels = m_state.CurrentChannels();
  std::vector<uint32_t> tampered;
  ApplyRaysharpAlarms(elements, m_state.IpChannelOffset(), channels.videoLoss, channels.alarm,
                      tampered);
  platform::SYSTEMTIME now = platform::GetLocalTime();
  // Tamper alarms have no bit in the masks, so each goes out as an event of its own.
  for (uint32_t channel : tampered) m_state.QueueTamperEvent(channel, now);
  m_state.ReportChannels(channels);
}

void CRaysharpTranslation::HandleDisks(std::string_view json, CLogClient* client) {
  std::vector<recorders::RaysharpDisk> disks;
  if (!recorders::ParseRaysharpDisks(json, disks)) return;
  platform::SYSTEMTIME now = platform::GetLocalTime();
  size_t known = m_state.KnownDiskCount();
  // Goes on with an empty list only when exactly one disk is known; that list then fails the count
  // check below and the disk is raised as missing.
  if (disks.empty() && HandleEmptyDiskList(known, now)) return;

  // Without a description there is nothing to match against, so this list only supplies it and its
  // status words raise no alarm.
  if (!m_state.StorageInfoBuilt()) {
    DescribeDisks(disks);
    return;
  }
  DiskPass pass = ApplyDiskStates(disks, known, now);
  if (pass.sizesUpdated) m_state.BuildDiskReport(false);
  // With 3 known and 2 listed, the unmatched disk raises an alarm before the link is renewed. With
  // 2 known and 3 listed, both known ones may match and no alarm follows, but the renewal is still
  // needed to get the new disk described.
  if (disks.size() != known) {
    RaiseMissingDisks(pass.seen, now);
    RenewStationLinkForDisks(m_state, client, m_diskLossPauseMs);
  }
  // Each known disk must count as healthy. One with an empty status does not, so the storage alarm
  // flag then stays as it is.
  if (pass.healthy == known) m_state.SetStorageAlarmRaised(false);
}

bool CRaysharpTranslation::HandleEmptyDiskList(size_t known, const platform::SYSTEMTIME& now) {
  // No disk is known to pin the alarm on, so the index is kMaxAddressedDisks, one past those
  // RaiseMissingDisks can use.
  if (known == 0) m_state.RaiseDiskAlarm(kMaxAddressedDisks, kDiskAlarmMissing, now);
  // With two or more known disks an empty list is taken as a glitch of the recorder; with one,
  // the list goes on as a list that lost it.
  return known != 1;
}

void CRaysharpTranslation::DescribeDisks(const std::vector<recorders::RaysharpDisk>& disks) {
  // The first list since the station connection came up: the disks as the recorder has them.
  // A disk listed without a usable size is a disk of size 0: leaving it out would make every
  // later list look like a changed disk set, and the station link drop again and again.
  std::vector<tagQBDISKINFO> described;
  for (const recorders::RaysharpDisk& reported : disks) {
    tagQBDISKINFO disk;
    disk.byDiskId = static_cast<uint8_t>(reported.id);
    disk.byPresent = 1;
    disk.qwTotalBytes = DiskBytesFromMiB(reported.totalSizeMiB);
    disk.qwFreeBytes = DiskBytesFromMiB(reported.freeSizeMiB);
    // The serial is the key by which ApplyDiskStates finds this disk in later lists.
    disk.serial = reported.serial;
    disk.name = RaysharpDiskName(reported.model, reported.serial);
    described.push_back(std::move(disk));
  }
  m_state.DescribeStorage(std::move(described));
}

CRaysharpTranslation::DiskPass CRaysharpTranslation::ApplyDiskStates(
    const std::vector<recorders::RaysharpDisk>& disks, size_t known, const platform::SYSTEMTIME& now) {
  DiskPass pass;
  pass.seen.assign(known, false);
  // Alarms are collected during the edit and raised after it, so RaiseDiskAlarm is not called on
  // the state from inside its own EditStorage callback.
  std::vector<std::pair<size_t, uint16_t>> alarms;
  m_state.EditStorage([&](ZELSTORAGEGROUP& group) {
    // The group totals are rebuilt from the matched disks alone: if disks of 100 and 50 are known
    // and only the first is listed, the total becomes 100.
    group.qwTotalBytes = 0;
    group.qwFreeBytes = 0;
    for (const recorders::RaysharpDisk& reported : disks) {
      size_t i = 0;
      while (i < group.disks.size() &&
             strcasecmp(group.disks[i]->serial.c_str(), reported.serial.c_str()) != 0)
        ++i;
      // A disk with an unknown serial is passed over here; HandleDisks notices an added one by the
      // count. The second test guards seen, which is sized from the count taken earlier.
      if (i == group.disks.size() || i >= pass.seen.size()) continue;
      tagQBDISKINFO& disk = *group.disks[i];
      pass.seen[i] = true;
      // A size the list does not give is not known to have changed.
      if (reported.hasTotalSize) disk.qwTotalBytes = DiskBytesFromMiB(reported.totalSizeMiB);
      if (reported.hasFreeSize) disk.qwFreeBytes = DiskBytesFromMiB(reported.freeSizeMiB);
      pass.sizesUpdated = pass.sizesUpdated || reported.hasTotalSize || reported.hasFreeSize;
      // Adds the stored size, so a disk listed without one still counts with its last known value.
      group.qwTotalBytes += disk.qwTotalBytes;
      group.qwFreeBytes += disk.qwFreeBytes;
      switch (ClassifyRaysharpDiskStatus(reported.status)) {
        case RaysharpDiskStatus::kNormal:
          disk.byAlarmSent = 0;
          disk.byState = kDiskNormal;
          ++pass.healthy;
          break;
        case RaysharpDiskStatus::kFull:
          disk.byState = kDiskFull;
          alarms.emplace_back(i, kDiskAlarmFull);
          break;
        case RaysharpDiskStatus::kNoDisk:
          disk.byState = kDiskMissing;
          alarms.emplace_back(i, kDiskAlarmMissing);
          break;
        case RaysharpDiskStatus::kTolerated:
          // Counts as healthy but keeps its state and alarm mark, unlike a normal disk, which
          // resets both.
          ++pass.healthy;
          break;
        case RaysharpDiskStatus::kError:
          disk.byState = kDiskError;
          alarms.emplace_back(i, kDiskAlarmError);
          break;
        case RaysharpDiskStatus::kUnknown:
          break;
      }
    }
  });
  for (auto [index, kind] : alarms) m_state.RaiseDiskAlarm(index, kind, now);
  return pass;
}

void CRaysharpTranslation::RaiseMissingDisks(const std::vector<bool>& seen,
                                             const platform::SYSTEMTIME& now) {
  std::vector<size_t> missing;
  m_state.EditStorage([&](ZELSTORAGEGROUP& group) {
    // seen comes from an earlier count, so both lengths are checked, and indexes from
    // kMaxAddressedDisks up are left out.
    for (size_t i = 0; i < seen.size() && i < group.disks.size() && i < kMaxAddressedDisks; ++i) {
      tagQBDISKINFO& disk = *group.disks[i];
      // For a disk marked present, as DescribeDisks leaves it, this skips the matched ones and
      // keeps those the list lacks.
      if (seen[i] == (disk.byPresent != 0)) continue;
      disk.byAlarmSent = 0;
      missing.push_back(i);
    }
  });
  for (size_t index : missing) m_state.RaiseDiskAlarm(index, kDiskAlarmMissing, now);
}

