// The link thread's side of the state's queues: status changes, event records and commands
// (disk summaries, storage reports, disk alarms), each sent when the station takes them.
#include <chrono>

#include "bridge/link/alarm_path_times.h"
#include "bridge/link/outbound_messages.h"
#include "bridge/link/zel_link.h"

namespace {

// Takes at most one item per call off one of the state's queues and, if the checks pass, sends it.
// The item has left its queue before the checks, so one that fails them is not put back here. A
// status change is not sent as such: it is applied to the state, and then the whole status message
// goes out. The last sent masks move on only after a successful send.
constexpr uint32_t kDiskReportMinVersion = 3;
constexpr uint32_t kDiskAlarmMinVersion = 8;

}  // namespace

void CZELLink::NoteSendResult(bool sent) {
  // A failed status or event send stops the periodic messages until a later one succeeds.
  m_waitTimeout.store(sent ? m_timings.loggedInWaitMs : platform::kInfinite);
}

bool CZELLink::SendStatus() {
  bool sent = Send(m_state.StatusMessage(), kReleaseAnswer);
  NoteSendResult(sent);
  return sent;
}

void CZELLink::ProcessOneStatusChange() {
  std::optional<CLinkState::StatusChange> taken = m_state.TakeStatusChange();
  if (!taken) return;
  const tagZELEVENT& change = taken->change;
  bool alarm = change.dwKind == kStatusChangeAlarm;
  // Only alarms are compared with the last masks that reached the station; a video loss change
  // goes on even when it repeats them.
  if (alarm && change.Masks() == m_lastSentAlarm) return;
  m_state.ApplyStatusChange(change);
  // The change is already applied at this point, so one taken before registration still shows in
  // the status that Register sends.
  if (!m_registered.load() || !SendStatus()) return;
  if (taken->replyAtNs != 0) {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    AlarmPathTimes::Process().Add(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() -
                                  taken->replyAtNs);
  }
  if (alarm) {
    m_lastSentAlarm = change.Masks();
  } else if (change.dwKind == kStatusChangeVideoLoss) {
    m_lastSentVideoLoss = change.Masks();
  }
}

void CZELLink::SendOneEventRecord() {
  std::optional<std::vector<uint8_t>> record = m_state.TakeEventRecord();
  if (!record || !m_registered.load()) return;
  NoteSendResult(Send(*record, kReleaseEventRecord));
}

void CZELLink::ProcessOneCommand() {
  std::optional<ZELLINKCMD> command = m_state.TakeCommand();
  if (!command) return;
  // A station of version 5 gets summaries and storage reports (5 >= 3) but no disk alarms (5 < 8).
  uint32_t version = m_stationVersion.load();
  bool periodicSummary = false;
  switch (command->dwType) {
    case kCommandDiskSummary:
      // The size check also guards the read of message[1] below.
      if (version < kDiskReportMinVersion || command->message.size() < 2) return;
      periodicSummary = command->message[1] == 0;
      if (periodicSummary && !m_state.PeriodicDiskReportDue()) return;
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
  uint32_t tag = command->dwType == kCommandStorageReport ? kReleaseAnswer : kReleaseQueued;
  // Noted only after a successful send, so a failed periodic summary does not count as sent.
  if (Send(command->message, tag) && periodicSummary) m_state.PeriodicDiskReportSent();
}
