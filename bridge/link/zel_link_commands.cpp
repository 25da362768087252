// The command queue — disk summaries, storage reports and disk alarms — with the gates that
// decide, when an entry's turn comes, whether the station gets it.
#include "bridge/link/outbound_messages.h"
#include "bridge/link/zel_link.h"
#include "bridge/support/bridge_tick.h"
#include "platform/trace.h"

namespace {

// A station of version 5, for example, gets summaries and storage reports but no disk alarms.
constexpr uint32_t kDiskReportMinVersion = 3;
constexpr uint32_t kDiskAlarmMinVersion = 8;
// A periodic summary counts as sent this long before it went, as the station expects.
constexpr int32_t kPeriodicReportSlack = 30;

}  // namespace

// Takes the data lock itself, so callers release it first. A full queue drops the new message and
// keeps the older ones.
void CZELLink::QueueCommand(uint32_t type, std::vector<uint8_t> message) {
  {
    std::lock_guard data(m_dataLock);
    if (m_commands.size() >= kMaxCommands) {
      platform::OutputDebugString("[ZELBridge]: command queue full, message dropped\n");
      return;
    }
    m_commands.push_back({type, std::move(message)});
  }
  m_outQueue.Set();
}

// Handles one entry per call and signals the queue event again while others wait. The entry is
// removed before the gates are checked, so a refused one is dropped, not kept for later.
void CZELLink::ProcessOneCommand() {
  ZELLINKCMD command;
  bool periodicSummary = false;
  {
    std::lock_guard data(m_dataLock);
    if (m_commands.empty()) return;
    command = std::move(m_commands.front());
    m_commands.pop_front();
    if (!m_commands.empty()) m_outQueue.Set();
    uint32_t version = m_stationVersion.load();
    switch (command.dwType) {
      case kCommandDiskSummary:
        if (version < kDiskReportMinVersion || command.message.size() < 2) return;
        periodicSummary = command.message[1] == 0;
        // BuildDiskReport tests the period too, but several periodic summaries can be queued
        // before the first goes out; the rest end here.
        if (periodicSummary && BridgeTicksSince(m_lastPeriodicDiskReport) < kDiskReportPeriod) return;
        break;
      case kCommandStorageReport:
        if (version < kDiskReportMinVersion) return;
        break;
      case kCommandDiskAlarm:
        if (version < kDiskAlarmMinVersion) return;
        break;
      default:
        return;
    }
  }
  uint32_t tag = command.dwType == kCommandStorageReport ? kReleaseAnswer : kReleaseQueued;
  // A failed send leaves the time of the last periodic summary as it was, so the next one is not
  // held back.
  if (!Send(command.message, tag) || !periodicSummary) return;
  int32_t now = 0;
  GetBridgeTick(now);
  std::lock_guard data(m_dataLock);
  // A summary sent at tick 1000 is noted as 970, so the next may go 30 ticks before a full period
  // has passed.
  m_lastPeriodicDiskReport = now - kPeriodicReportSlack;
}

// A forced report skips the period and can add the storage report; a periodic one queues the
// summary alone.
void CZELLink::BuildDiskReport(bool forced) {
  if (!m_registered.load()) return;
  if (!forced) {
    std::lock_guard data(m_dataLock);
    if (BridgeTicksSince(m_lastPeriodicDiskReport) < kDiskReportPeriod) return;
  }
  if (m_stationVersion.load() < kDiskReportMinVersion) return;

  platform::SYSTEMTIME now = platform::GetLocalTime();
  std::vector<uint8_t> summary;
  std::vector<uint8_t> report;
  {
    std::lock_guard data(m_dataLock);
    uint64_t total = 0;
    uint64_t free = 0;
    for (size_t g = 0; g < m_groupCount; ++g) {
      total += m_groups[g].qwTotalBytes;
      free += m_groups[g].qwFreeBytes;
    }
    summary = zel::BuildDiskSummary(forced, m_groupCount, now, total, free);
    if (forced && !m_groups[0].disks.empty()) {
      report = zel::BuildStorageReport(std::span<const ZELSTORAGEGROUP>(m_groups, m_groupCount), now);
    }
  }
  QueueCommand(kCommandDiskSummary, std::move(summary));
  if (!report.empty()) QueueCommand(kCommandStorageReport, std::move(report));
}

// Each disk below kMaxAddressedDisks has its own sent mark; all higher indexes share one flag and
// an alarm without a disk name. Mark and test share one lock hold, so two callers cannot both
// queue the same alarm.
void CZELLink::RaiseDiskAlarm(size_t diskIndex, uint16_t kind, const platform::SYSTEMTIME& time) {
  std::vector<uint8_t> message;
  {
    std::lock_guard data(m_dataLock);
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
