// The storage model: disks, storage info, disk alarms, disk reports and the command queue that
// carries the last two with their version gates.
#include <utility>

#include "bridge/link/link_state.h"
#include "bridge/link/outbound_messages.h"
#include "bridge/support/bridge_tick.h"

namespace {

using platform::sync::MutexLock;

constexpr uint32_t kDiskReportMinVersion = 3;
// A periodic summary counts as sent this long before it went, as the station expects.
constexpr int32_t kPeriodicReportSlack = 30;

// Counts above kMaxChannels are cut off at the mask's limit, and 0 gives an empty mask; a count of
// 4 sets channels 0 to 3.
ChannelMasks AllChannels(uint16_t count) {
  ChannelMasks masks;
  for (int i = 0; i < count && i < kMaxChannels; ++i) masks.Set(i);
  return masks;
}

}  // namespace

size_t CLinkState::KnownDiskCount() const {
  MutexLock data(m_locks.data);
  return m_groups[0].disks.size();
}

std::vector<std::pair<uint32_t, uint8_t>> CLinkState::FaultyDisks() const {
  std::vector<std::pair<uint32_t, uint8_t>> faulty;
  MutexLock data(m_locks.data);
  for (const auto& disk : m_groups[0].disks) {
    // Absence is tested first, so a disk that is not present counts as missing whatever its state
    // byte still says.
    if (disk->byPresent == 0) {
      faulty.emplace_back(disk->byDiskId, kDiskMissing);
    } else if (disk->byState != kDiskNormal) {
      faulty.emplace_back(disk->byDiskId, disk->byState);
    }
  }
  if (m_groups[0].disks.empty() && m_storageAlarmRaised) faulty.emplace_back(0, kDiskMissing);
  return faulty;
}

bool CLinkState::StorageInfoBuilt() const {
  MutexLock data(m_locks.data);
  return m_storageInfoBuilt;
}

bool CLinkState::StorageAlarmRaised() const {
  MutexLock data(m_locks.data);
  return m_storageAlarmRaised;
}

void CLinkState::SetStorageAlarmRaised(bool raised) {
  MutexLock data(m_locks.data);
  m_storageAlarmRaised = raised;
}

// Replaces the disk records outright, so the alarm-sent marks are from then on those of the new
// records. The block ends before BuildStorageInfo because that takes the data lock itself.
void CLinkState::DescribeStorage(std::vector<tagQBDISKINFO> disks) {
  {
    MutexLock data(m_locks.data);
    ZELSTORAGEGROUP& group = m_groups[0];
    group.channels = AllChannels(m_device.wChannelCount);
    group.disks.clear();
    group.qwTotalBytes = 0;
    group.qwFreeBytes = 0;
    for (tagQBDISKINFO& disk : disks) {
      group.qwTotalBytes += disk.qwTotalBytes;
      group.qwFreeBytes += disk.qwFreeBytes;
      group.disks.push_back(std::make_unique<tagQBDISKINFO>(std::move(disk)));
    }
  }
  BuildStorageInfo();
}

// Changes only the group's mask; the storage info message already built keeps its old channels
// until BuildStorageInfo runs again.
void CLinkState::RecordAllChannels() {
  MutexLock data(m_locks.data);
  m_groups[0].channels = AllChannels(m_device.wChannelCount);
}

void CLinkState::BuildStorageInfo() {
  {
    MutexLock data(m_locks.data);
    // Clearing the flag lets the next alarm that names no particular disk through again in
    // RaiseDiskAlarm.
    m_storageAlarmRaised = false;
    std::span<const ZELSTORAGEGROUP> groups(m_groups, m_groupCount);
    m_storageInfo = zel::BuildStorageInfo(groups, platform::SYSTEMTIME{});
    m_diskCount = 0;
    for (const ZELSTORAGEGROUP& group : groups) m_diskCount += static_cast<uint32_t>(group.disks.size());
    m_storageInfoBuilt = true;
  }
  m_session.SendStorageInfo();
}

std::vector<uint8_t> CLinkState::StorageInfoMessage() const {
  MutexLock data(m_locks.data);
  return m_storageInfo;
}

// Only the built flag is cleared; the disks and the last storage info message stay readable until
// a new description replaces them.
void CLinkState::DropStationConnection(std::string_view reason) {
  {
    MutexLock data(m_locks.data);
    m_storageInfoBuilt = false;
  }
  m_session.RequestReconnect(reason);
}

void CLinkState::RaiseDiskAlarm(size_t diskIndex, uint16_t kind, const platform::SYSTEMTIME& time) {
  std::vector<uint8_t> message;
  {
    MutexLock data(m_locks.data);
    // Three cases: a known disk is gated by its own mark, an index past the list but below
    // kMaxAddressedDisks is ignored, and a higher one is gated by the storage alarm flag. Test and
    // mark share one lock hold, so two callers cannot both raise the same alarm.
    if (diskIndex < kMaxAddressedDisks) {
      auto& disks = m_groups[0].disks;
      if (diskIndex >= disks.size() || disks[diskIndex]->byAlarmSent != 0) return;
      message = zel::BuildDiskAlarm(kind, time, disks[diskIndex]->name);
      disks[diskIndex]->byAlarmSent = 1;
    } else {
      if (m_storageAlarmRaised) return;
      message = zel::BuildDiskAlarm(kind, time, "");
      m_storageAlarmRaised = true;
    }
  }
  QueueCommand(kCommandDiskAlarm, std::move(message));
}

// Forcing skips only the period check; registration and the station's version are still required.
// The time of the last report is not moved here but by PeriodicDiskReportSent. The period check
// takes the data lock, so it has to come before the block below.
void CLinkState::BuildDiskReport(bool forced) {
  if (!m_session.IsRegistered()) return;
  if (!forced && !PeriodicDiskReportDue()) return;
  if (m_session.StationVersion() < kDiskReportMinVersion) return;

  platform::SYSTEMTIME now = platform::GetLocalTime();
  std::vector<uint8_t> summary;
  std::vector<uint8_t> report;
  {
    MutexLock data(m_locks.data);
    uint64_t total = 0;
    uint64_t free = 0;
    for (size_t g = 0; g < m_groupCount; ++g) {
      total += m_groups[g].qwTotalBytes;
      free += m_groups[g].qwFreeBytes;
    }
    summary = zel::BuildDiskSummary(forced, m_groupCount, now, total, free);
    // Without force, or with no disk in the first group, the report stays empty and only the
    // summary is queued.
    if (forced && !m_groups[0].disks.empty()) {
      report = zel::BuildStorageReport(std::span<const ZELSTORAGEGROUP>(m_groups, m_groupCount), now);
    }
  }
  QueueCommand(kCommandDiskSummary, std::move(summary));
  if (!report.empty()) QueueCommand(kCommandStorageReport, std::move(report));
}

bool CLinkState::PeriodicDiskReportDue() const {
  MutexLock data(m_locks.data);
  return BridgeTicksSince(m_lastPeriodicDiskReport) >= kDiskReportPeriod;
}

void CLinkState::PeriodicDiskReportSent() {
  int32_t now = 0;
  GetBridgeTick(now);
  MutexLock data(m_locks.data);
  // A report sent at tick 10000 is stored as 9970, so with a period of 3600 the next is due at
  // 13570, 3570 ticks later.
  m_lastPeriodicDiskReport = now - kPeriodicReportSlack;
}

// When the queue is full the new message is dropped and the waiting ones keep their places. The
// event is set after the lock is released, so the woken thread does not run straight into it.
void CLinkState::QueueCommand(uint32_t type, std::vector<uint8_t> message) {
  {
    MutexLock data(m_locks.data);
    if (m_commands.size() >= kMaxCommands) {
      m_session.TraceLine("command queue full, message dropped");
      return;
    }
    m_commands.push_back({type, std::move(message)});
  }
  m_outQueue.Set();
}

std::optional<ZELLINKCMD> CLinkState::TakeCommand() {
  MutexLock data(m_locks.data);
  if (m_commands.empty()) return std::nullopt;
  ZELLINKCMD command = std::move(m_commands.front());
  m_commands.pop_front();
  // The event resets itself on one wake-up, however many commands were queued; setting it again
  // while some remain keeps them from waiting for the next QueueCommand.
  if (!m_commands.empty()) m_outQueue.Set();
  return command;
}
