/*
 * Routes recorder reports by code to handlers that edit the link's state through CLinkState.
 * Device info and channel lists overwrite the description, while a channel alarm reads the masks,
 * changes them and writes them back. Storage reports maintain a list of known disks, and that list
 * decides the path of the next one: with none known the disks are described, with an equal count
 * they are updated, otherwise the list is emptied and the station link renewed. Disk alarms find
 * their disk through the same list. The handlers take no lock of their own, so reports have to
 * arrive one at a time.
 */
#include "bridge/link/uniview_translation.h"

#include <algorithm>
#include <string>
#include <utility>

#include "bridge/link/station_protocol.h"
#include "bridge/link/uniview_rules.h"
#include "bridge/recorders/lapi_disk_state.h"

namespace {

uint64_t BytesFromMiB(int32_t mebibytes) {
  // A negative size would turn into a huge unsigned one, so it counts as 0. 1500 MiB becomes 1
  // GiB.
  return mebibytes > 0 ? DiskBytesFromMiB(static_cast<uint64_t>(mebibytes)) : 0;
}

bool IsReported(const std::vector<UniviewDiskInfo>& disks, const tagQBDISKINFO& known) {
  return std::any_of(disks.begin(), disks.end(),
                     [&](const UniviewDiskInfo& disk) { return disk.ID == known.byDiskId; });
}

}  // namespace

CUniviewTranslation::CUniviewTranslation(CLinkState& state, uint32_t diskLossPauseMs)
    : m_state(state), m_diskLossPauseMs(diskLossPauseMs) {}

void CUniviewTranslation::Translate(int code, CLogClient& client, const char* /*json*/,
                                    const void* record) {
  if (record == nullptr) return;
  // The code alone picks the type the untyped record is cast to, so the client and this switch
  // must agree on it.
  switch (code) {
    case kReportDeviceInfo:
      HandleDeviceInfo(*static_cast<const UniviewDeviceInfo*>(record));
      return;
    case kReportChannelList:
      HandleChannelList(*static_cast<const UniviewChannelList*>(record));
      return;
    case kReportStorage:
      HandleStorage(*static_cast<const UniviewStorageInfo*>(record), &client);
      return;
    case kReportAlarms:
      HandleAlarm(*static_cast<const UniviewAlarmReport*>(record));
      return;
    default:
      return;
  }
}

void CUniviewTranslation::HandleDeviceInfo(const UniviewDeviceInfo& info) {
  m_state.EditDevice([&](ZELDEVICE& device) { ApplyUniviewDeviceInfo(info, device); });
}

void CUniviewTranslation::HandleChannelList(const UniviewChannelList& list) {
  ChannelMasks lost;
  m_state.EditDevice([&](ZELDEVICE& device) { lost = ApplyUniviewChannelList(list, device); });
  // A new session: motion is known only from pushes, and what was pushed before it may have
  // ended unseen (a reboot pushes no "off"), so it starts clear.
  m_state.ChannelListReported({lost, ChannelMasks{}});
}

void CUniviewTranslation::HandleAlarm(const UniviewAlarmReport& report) {
  if (IsUniviewDiskAlarm(report.AlarmKind)) {
    HandleDiskAlarm(report);
    return;
  }
  // A copy is changed and handed back whole, so another report in between would be overwritten.
  CLinkState::ChannelState channels = m_state.CurrentChannels();
  if (ApplyUniviewChannelAlarm(report, channels.videoLoss, channels.alarm))
    m_state.QueueTamperEvent(static_cast<uint32_t>(report.Channel), platform::GetLocalTime());
  m_state.ReportChannels(channels);
}

void CUniviewTranslation::HandleDiskAlarm(const UniviewAlarmReport& report) {
  if (report.Detail == nullptr) return;
  // May be kMaxAddressedDisks for the storage as a whole, which is no disk's position here; hence
  // the bounds check before indexing.
  std::optional<size_t> index = UniviewAlarmDiskIndex(report.Detail->AlarmSrcID, KnownDiskIds());
  if (!index) return;
  platform::SYSTEMTIME now = platform::GetLocalTime();
  switch (report.AlarmKind) {
    case kUniviewDiskOnline:
    case kUniviewDiskOffline:
      // Clearing the mark on either change lets the disk alarm again; for an offline disk that is
      // the alarm raised just below.
      m_state.EditStorage([&](ZELSTORAGEGROUP& group) {
        if (*index < group.disks.size()) group.disks[*index]->byAlarmSent = 0;
      });
      if (report.AlarmKind == kUniviewDiskOffline && *index < kMaxAddressedDisks)
        m_state.RaiseDiskAlarm(*index, kDiskAlarmMissing, now);
      return;
    case kUniviewDiskAbnormal:
      m_state.RaiseDiskAlarm(*index, kDiskAlarmError, now);
      return;
    case kUniviewRecordingSpaceUsedUp:
      m_state.RaiseDiskAlarm(*index, kDiskAlarmFull, now);
      return;
    default:
      return;
  }
}

// An empty list has three outcomes: with no disk known it raises a missing alarm for the storage
// as a whole, with one known it goes on to the count comparison as a loss, with more it is
// ignored.
void CUniviewTranslation::HandleStorage(const UniviewStorageInfo& storage, CLogClient* client) {
  std::vector<UniviewDiskInfo> disks = lapi::PresentLocalDisks(storage);
  platform::SYSTEMTIME now = platform::GetLocalTime();
  size_t known = m_state.KnownDiskCount();
  if (disks.empty() && known != 1) {
    // With two or more known disks an empty list is taken as a glitch of the recorder.
    if (known == 0) m_state.RaiseDiskAlarm(kMaxAddressedDisks, kDiskAlarmMissing, now);
    return;
  }
  if (known == 0) {
    DescribeDisks(disks, now);
    return;
  }
  if (known != disks.size()) {
    // Also the only disk gone: it is missing, not a glitch.
    ForgetDisks(disks, now);
    // The disk list is empty by now, so the next storage report with disks describes them from
    // scratch.
    RenewStationLinkForDisks(m_state, client, m_diskLossPauseMs);
    return;
  }
  UpdateDisks(disks, now);
}

void CUniviewTranslation::DescribeDisks(const std::vector<UniviewDiskInfo>& disks,
                                        const platform::SYSTEMTIME& now) {
  std::vector<tagQBDISKINFO> described;
  std::vector<std::pair<size_t, uint8_t>> abnormal;
  for (const UniviewDiskInfo& reported : disks) {
    tagQBDISKINFO disk;
    disk.byDiskId = static_cast<uint8_t>(reported.ID);
    disk.byPresent = 1;
    disk.byState = lapi::DiskStateOf(reported);
    disk.qwTotalBytes = BytesFromMiB(reported.TotalCapacity);
    disk.qwFreeBytes = BytesFromMiB(reported.RemainCapacity);
    disk.serial = std::to_string(reported.ID);
    disk.name = disk.serial;
    if (disk.byState != kDiskNormal) abnormal.emplace_back(described.size(), disk.byState);
    described.push_back(std::move(disk));
  }
  // The station hears of the disks before it hears of their faults.
  m_state.DescribeStorage(std::move(described));
  // The disk state serves as the alarm kind without mapping, which holds because full, error and
  // missing are 1, 2 and 3 in both enumerations.
  for (auto [index, state] : abnormal) m_state.RaiseDiskAlarm(index, state, now);
  if (!abnormal.empty()) m_state.SetStorageAlarmRaised(true);
}

void CUniviewTranslation::UpdateDisks(const std::vector<UniviewDiskInfo>& disks,
                                      const platform::SYSTEMTIME& now) {
  m_state.RecordAllChannels();
  std::vector<std::pair<size_t, uint8_t>> abnormal;
  bool sizesUpdated = false;
  m_state.EditStorage([&](ZELSTORAGEGROUP& group) {
    // The totals are summed anew on each report; two disks of 1500 MiB give 2 GiB, since each is
    // rounded down first.
    group.qwTotalBytes = 0;
    group.qwFreeBytes = 0;
    for (const UniviewDiskInfo& reported : disks) {
      for (size_t i = 0; i < group.disks.size(); ++i) {
        tagQBDISKINFO& disk = *group.disks[i];
        if (disk.byDiskId != reported.ID) continue;
        disk.byPresent = 1;
        disk.byState = lapi::DiskStateOf(reported);
        disk.qwTotalBytes = BytesFromMiB(reported.TotalCapacity);
        disk.qwFreeBytes = BytesFromMiB(reported.RemainCapacity);
        group.qwTotalBytes += disk.qwTotalBytes;
        group.qwFreeBytes += disk.qwFreeBytes;
        sizesUpdated = true;
        // A disk seen healthy again may alarm again when it next fails.
        if (disk.byState == kDiskNormal) {
          disk.byAlarmSent = 0;
        } else {
          abnormal.emplace_back(i, disk.byState);
        }
        break;
      }
    }
  });
  for (auto [index, state] : abnormal) m_state.RaiseDiskAlarm(index, state, now);
  if (!abnormal.empty()) m_state.SetStorageAlarmRaised(true);
  if (sizesUpdated) m_state.BuildDiskReport(false);
}

// Alarms go out for known disks the recorder no longer lists, then the whole list is dropped, also
// when the set only grew and nothing is missing. The collected positions refer to the old list, so
// emptying it comes last.
void CUniviewTranslation::ForgetDisks(const std::vector<UniviewDiskInfo>& disks,
                                      const platform::SYSTEMTIME& now) {
  std::vector<size_t> missing;
  m_state.EditStorage([&](ZELSTORAGEGROUP& group) {
    for (size_t i = 0; i < group.disks.size() && i < kMaxAddressedDisks; ++i) {
      tagQBDISKINFO& disk = *group.disks[i];
      if (IsReported(disks, disk)) continue;
      // An earlier alarm for this disk, such as an error, must not hold back the missing one.
      disk.byAlarmSent = 0;
      missing.push_back(i);
    }
  });
  for (size_t index : missing) m_state.RaiseDiskAlarm(index, kDiskAlarmMissing, now);
  m_state.EditStorage([](ZELSTORAGEGROUP& group) {
    group.disks.clear();
    group.qwTotalBytes = 0;
    group.qwFreeBytes = 0;
  });
}

std::vector<uint8_t> CUniviewTranslation::KnownDiskIds() {
  std::vector<uint8_t> ids;
  // Kept in list order, because the caller uses a position in this result as an index into the
  // group's disks.
  m_state.EditStorage([&](const ZELSTORAGEGROUP& group) {
    for (const auto& disk : group.disks) ids.push_back(disk->byDiskId);
  });
  return ids;
}
