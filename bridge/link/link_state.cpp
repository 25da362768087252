// The device description, the channel masks, the status block and the queues of status
// changes and event records.
#include "bridge/link/link_state.h"

#include <cstdio>
#include <utility>

#include "bridge/config/link_record.h"
#include "bridge/link/outbound_messages.h"
#include "bridge/support/bridge_tick.h"

namespace {

using platform::sync::MutexLock;

// Changes queued within this many seconds of each other are merged.
constexpr int32_t kAlarmMergeSeconds = 2;

}  // namespace

CLinkState::CLinkState(CStationSession& session, LinkLocks& locks)
    : m_session(session), m_locks(locks), m_recorderPort(kDefaultDevicePort) {}

// ---- Device description ----

void CLinkState::SetRecorderHttpPort(uint16_t port) {
  MutexLock data(m_locks.data);
  m_recorderPort = port;
}

uint16_t CLinkState::IpChannelOffset() const {
  MutexLock data(m_locks.data);
  return m_device.wIpChannelOffset;
}

// Needs the data lock. The time in the message is left zero here.
void CLinkState::RebuildDeviceInfoLocked() {
  m_deviceInfoMessage = zel::BuildDeviceInfo(m_device, m_recorderPort, platform::SYSTEMTIME{});
}

// Runs in a fixed order: the registration message is built first, then the channel state is
// queued, and only then is m_register signalled, so a thread it wakes finds the message ready. The
// data lock is released before SetStatusNote, which takes that plain lock itself.
void CLinkState::ChannelListReported(const ChannelState& sessionStart) {
  char note[96];
  {
    MutexLock data(m_locks.data);
    RebuildDeviceInfoLocked();
    std::snprintf(note, sizeof(note), "%s [%s]", m_device.szDeviceType, m_device.szMac);
  }
  // Also cleared here: a channel whose video came back while the recorder was away (rebooting,
  // say) may never be reported back otherwise.
  ReportChannels(sessionStart);
  m_register.Set();
  SetStatusNote(note);
}

bool CLinkState::HasDeviceDescription() const {
  MutexLock data(m_locks.data);
  return !m_deviceInfoMessage.empty();
}

// Hands out a copy and keeps the message for the next registration. Each call also forgets the
// last periodic disk report.
std::vector<uint8_t> CLinkState::TakeRegistrationMessage() {
  MutexLock data(m_locks.data);
  m_lastPeriodicDiskReport = kNoPeriodicDiskReport;
  return m_deviceInfoMessage;
}

// ---- Channel masks and status changes ----

CLinkState::ChannelState CLinkState::CurrentChannels() const {
  MutexLock queue(m_locks.queue);
  return {m_currentVideoLoss, m_currentAlarm};
}

// The time stays in force for every change appended after this call, until the next call replaces
// it.
void CLinkState::SetReportReplyTime(int64_t replyAtNs) {
  MutexLock queue(m_locks.queue);
  m_reportReplyAtNs = replyAtNs;
}

// Compares with the masks of the previous report, not with the status block, so a repeated report
// queues nothing even while earlier changes still wait.
void CLinkState::ReportChannels(const ChannelState& channels) {
  platform::SYSTEMTIME now = platform::GetLocalTime();
  int32_t tick = 0;
  GetBridgeTick(tick);
  MutexLock queue(m_locks.queue);
  if (channels.videoLoss != m_currentVideoLoss) {
    m_currentVideoLoss = channels.videoLoss;
    QueueVideoLossChangeLocked(channels.videoLoss, now, tick);
  }
  if (channels.alarm != m_currentAlarm) {
    m_currentAlarm = channels.alarm;
    QueueAlarmChangeLocked(channels.alarm, now, tick);
  }
}

// Leaves m_currentAlarm alone, so the next ReportChannels still compares with the masks last
// reported.
void CLinkState::QueueAlarmChange(ChannelMasks masks, const platform::SYSTEMTIME& time, int32_t tick) {
  MutexLock queue(m_locks.queue);
  QueueAlarmChangeLocked(masks, time, tick);
}

// Leaves the queue with at most one merged entry for the window plus the new state. With 0x1
// pending, a change to 0x0 is appended; 0x2 then turns that 0x0 entry into 0x2; a further 0x0
// folds 0x2 into the first entry, giving 0x3 followed by 0x0. A merged entry keeps the time and
// tick of its oldest member.
void CLinkState::QueueAlarmChangeLocked(ChannelMasks masks, const platform::SYSTEMTIME& time, int32_t tick) {
  // Walk back over recent alarm changes: a bit set and cleared again within the merge window
  // stays set in a pending entry, so the station still sees the short alarm.
  std::ptrdiff_t merged = -1;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(m_statusChanges.size()) - 1; i >= 0; --i) {
    const tagZELEVENT& entry = m_statusChanges[static_cast<size_t>(i)].change;
    if (entry.dwKind != kStatusChangeAlarm) continue;
    // The subtraction is unsigned so that the age stays right when the tick wraps.
    if (static_cast<int32_t>(static_cast<uint32_t>(tick) - entry.dwTick) > kAlarmMergeSeconds) break;
    ChannelMasks combined = entry.Masks();
    if (merged >= 0) {
      combined |= m_statusChanges[static_cast<size_t>(merged)].change.Masks();
      m_statusChanges.erase(m_statusChanges.begin() + merged);
    } else if (combined == masks) {
      // The newest pending alarm entry already shows these masks, so there is nothing to add.
      return;
    }
    combined |= masks;
    // Fetched again by index because the erase above can invalidate the earlier reference; the
    // index still holds, since the erased entry lay behind it.
    tagZELEVENT& kept = m_statusChanges[static_cast<size_t>(i)].change;
    kept.dwMaskLo = combined.lo;
    kept.dwMaskHi = combined.hi;
    // The new masks contain everything pending, so this entry now stands for the new state and no
    // second one is needed.
    if (combined == masks) return;
    merged = i;
  }
  AppendStatusChangeLocked({kStatusChangeAlarm, time, static_cast<uint32_t>(tick), masks.lo, masks.hi});
}

void CLinkState::QueueVideoLossChange(ChannelMasks masks, const platform::SYSTEMTIME& time, int32_t tick) {
  MutexLock queue(m_locks.queue);
  QueueVideoLossChangeLocked(masks, time, tick);
}

// Video loss changes are not merged: each one is appended as it comes.
void CLinkState::QueueVideoLossChangeLocked(ChannelMasks masks, const platform::SYSTEMTIME& time, int32_t tick) {
  AppendStatusChangeLocked({kStatusChangeVideoLoss, time, static_cast<uint32_t>(tick), masks.lo, masks.hi});
}

void CLinkState::AppendStatusChangeLocked(const tagZELEVENT& change) {
  // Every change carries whole masks, so the newest ones are what matters when the queue is full.
  if (m_statusChanges.size() >= kMaxStatusChanges) m_statusChanges.pop_front();
  m_statusChanges.push_back({change, m_reportReplyAtNs});
  m_statusQueue.Set();
}

// When the queue is full the new record is dropped, unlike a status change, which pushes out the
// oldest: later records do not repeat what an earlier one said. A dropped record leaves no tamper
// bit and wakes nobody.
void CLinkState::QueueTamperEvent(uint32_t channelIndex, const platform::SYSTEMTIME& time) {
  {
    MutexLock queue(m_locks.queue);
    if (m_eventRecords.size() >= kMaxEventRecords) {
      m_session.TraceLine("event queue full, record dropped");
      return;
    }
    m_eventRecords.push_back(zel::BuildTamperEvent(channelIndex, time));
    // An index beyond the masks still gets its record, but has no bit to set.
    if (channelIndex < static_cast<uint32_t>(kMaxChannels)) m_newTamper.Set(static_cast<int>(channelIndex));
  }
  m_outQueue.Set();
}

// Reads and clears under one lock, so each new tamper bit is handed out once.
ChannelMasks CLinkState::TakeNewTamper() {
  MutexLock queue(m_locks.queue);
  return std::exchange(m_newTamper, ChannelMasks{});
}

void CLinkState::StampStatusTime(bool onlyIfUnset) {
  MutexLock queue(m_locks.queue);
  // A year of 0 marks a time that was never set.
  if (!onlyIfUnset || m_status.tmChange.wYear == 0) m_status.tmChange = platform::GetLocalTime();
}

std::vector<uint8_t> CLinkState::StatusMessage() const {
  MutexLock queue(m_locks.queue);
  return zel::BuildStatus(m_status);
}

// What the status block shows, which lags behind CurrentChannels while changes wait in the queue.
CLinkState::ChannelState CLinkState::StatusBlockChannels() const {
  MutexLock queue(m_locks.queue);
  return {m_status.VideoLoss(), m_status.Alarm()};
}

std::optional<CLinkState::StatusChange> CLinkState::TakeStatusChange() {
  MutexLock queue(m_locks.queue);
  if (m_statusChanges.empty()) return std::nullopt;
  StatusChange entry = m_statusChanges.front();
  m_statusChanges.pop_front();
  // Signalled again while changes remain, so a thread that takes one per wake-up still reaches the
  // rest.
  if (!m_statusChanges.empty()) m_statusQueue.Set();
  return entry;
}

void CLinkState::ApplyStatusChange(const tagZELEVENT& change) {
  MutexLock queue(m_locks.queue);
  ApplyStatusChangeLocked(change);
}

void CLinkState::ApplyStatusChangeLocked(const tagZELEVENT& change) {
  ChannelMasks masks = change.Masks();
  if (change.dwKind == kStatusChangeAlarm) {
    m_status.tmChange = change.tmChange;
    m_status.SetAlarm(masks);
    return;
  }
  // Other kinds are ignored, and an unchanged video loss mask leaves the block's time as it was.
  if (change.dwKind != kStatusChangeVideoLoss || masks == m_status.VideoLoss()) return;
  m_status.tmChange = change.tmChange;
  m_status.SetVideoLoss(masks);
  // A channel without video has no alarm to show.
  ChannelMasks alarm = m_status.Alarm();
  // With alarms 0x3 and video lost on 0x1, the alarm mask becomes 0x2. The cleared bit does not
  // return with the video; it takes a later alarm change to set it.
  alarm.lo &= ~masks.lo;
  alarm.hi &= ~masks.hi;
  m_status.SetAlarm(alarm);
}

// Applies waiting changes from the front as long as no alarm change would clear an alarm already
// shown. With 0x1 shown, a waiting 0x3 is folded in, but a following 0x2 would clear bit 0 and
// stays queued with everything behind it, so the alarm appears in a block before it goes. Video
// loss changes do not stop the folding.
void CLinkState::FoldWaitingChanges() {
  MutexLock queue(m_locks.queue);
  while (!m_statusChanges.empty()) {
    const tagZELEVENT& change = m_statusChanges.front().change;
    if (change.dwKind == kStatusChangeAlarm) {
      ChannelMasks shown = m_status.Alarm();
      ChannelMasks next = change.Masks();
      if ((shown.lo & ~next.lo) != 0 || (shown.hi & ~next.hi) != 0) break;
    }
    ApplyStatusChangeLocked(change);
    m_statusChanges.pop_front();
  }
}

std::optional<std::vector<uint8_t>> CLinkState::TakeEventRecord() {
  MutexLock queue(m_locks.queue);
  if (m_eventRecords.empty()) return std::nullopt;
  std::vector<uint8_t> record = std::move(m_eventRecords.front());
  m_eventRecords.pop_front();
  // One record per wake-up; the rest follow on the next ones.
  if (!m_eventRecords.empty()) m_outQueue.Set();
  return record;
}

// Signals again for commands and status changes already queued. The two locks are taken one after
// the other, not nested.
void CLinkState::WakeForWaitingMessages() {
  {
    MutexLock data(m_locks.data);
    if (!m_commands.empty()) m_outQueue.Set();
  }
  MutexLock queue(m_locks.queue);
  if (!m_statusChanges.empty()) m_statusQueue.Set();
}

std::vector<tagZELEVENT> CLinkState::StatusChangesForTest() const {
  MutexLock queue(m_locks.queue);
  std::vector<tagZELEVENT> changes;
  for (const StatusChange& queued : m_statusChanges) changes.push_back(queued.change);
  return changes;
}

size_t CLinkState::PendingEventRecords() const {
  MutexLock queue(m_locks.queue);
  return m_eventRecords.size();
}

// ---- Status note ----

std::string CLinkState::StatusNote() const {
  MutexLock data(m_locks.data);
  return m_note;
}

void CLinkState::SetStatusNote(std::string note) {
  {
    MutexLock data(m_locks.data);
    m_note = std::move(note);
  }
  // Called after the data lock is released, so a listener that reads StatusNote does not block on
  // a lock its own caller holds.
  m_session.NoteChanged();
}
