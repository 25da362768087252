// Status changes and event records: queued by the report handlers, sent by the link thread.
#include "bridge/link/outbound_messages.h"
#include "bridge/link/zel_link.h"
#include "platform/trace.h"

namespace {

// Changes queued within this many seconds of each other are merged.
constexpr int32_t kAlarmMergeSeconds = 2;

}  // namespace

void CZELLink::QueueAlarmChange(ChannelMasks masks, const platform::SYSTEMTIME& time, int32_t tick) {
  std::lock_guard queue(m_queueLock);
  // Walk back over recent alarm changes: a bit set and cleared again within the merge window
  // stays set in a pending entry, so the station still sees the short alarm.
  std::ptrdiff_t merged = -1;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(m_statusChanges.size()) - 1; i >= 0; --i) {
    const tagZELEVENT& entry = m_statusChanges[static_cast<size_t>(i)];
    if (entry.dwKind != kStatusChangeAlarm) continue;
    if (static_cast<int32_t>(static_cast<uint32_t>(tick) - entry.dwTick) > kAlarmMergeSeconds) break;
    ChannelMasks combined = entry.Masks();
    if (merged >= 0) {
      combined |= m_statusChanges[static_cast<size_t>(merged)].Masks();
      m_statusChanges.erase(m_statusChanges.begin() + merged);
    } else if (combined == masks) {
      return;
    }
    combined |= masks;
    tagZELEVENT& kept = m_statusChanges[static_cast<size_t>(i)];
    kept.dwMaskLo = combined.lo;
    kept.dwMaskHi = combined.hi;
    if (combined == masks) return;
    merged = i;
  }
  AppendStatusChangeLocked({kStatusChangeAlarm, time, static_cast<uint32_t>(tick), masks.lo, masks.hi});
}

void CZELLink::AppendStatusChangeLocked(const tagZELEVENT& change) {
  // Every change carries whole masks, so the newest ones are what matters when the queue is full.
  if (m_statusChanges.size() >= kMaxStatusChanges) m_statusChanges.pop_front();
  m_statusChanges.push_back(change);
  m_statusQueue.Set();
}

void CZELLink::QueueVideoLossChange(ChannelMasks masks, const platform::SYSTEMTIME& time, int32_t tick) {
  std::lock_guard queue(m_queueLock);
  AppendStatusChangeLocked({kStatusChangeVideoLoss, time, static_cast<uint32_t>(tick), masks.lo, masks.hi});
}

void CZELLink::QueueTamperEvent(uint32_t channelIndex, const platform::SYSTEMTIME& time) {
  {
    std::lock_guard queue(m_queueLock);
    if (m_eventRecords.size() >= kMaxEventRecords) {
      platform::OutputDebugString("[ZELBridge]: event queue full, record dropped\n");
      return;
    }
    m_eventRecords.push_back(zel::BuildTamperEvent(channelIndex, time));
  }
  m_outQueue.Set();
}

size_t CZELLink::PendingStatusChanges() const {
  std::lock_guard queue(m_queueLock);
  return m_statusChanges.size();
}

std::vector<tagZELEVENT> CZELLink::StatusChangesForTest() const {
  std::lock_guard queue(m_queueLock);
  return {m_statusChanges.begin(), m_statusChanges.end()};
}

void CZELLink::NoteSendResult(bool sent) {
  // A failed status or event send stops the periodic messages until a later one succeeds.
  m_waitTimeout.store(sent ? kLoggedInWaitMs : platform::kInfinite);
}

bool CZELLink::SendStatus() {
  std::vector<uint8_t> message;
  {
    std::lock_guard queue(m_queueLock);
    message = zel::BuildStatus(m_status);
  }
  bool sent = Send(message, kReleaseAnswer);
  NoteSendResult(sent);
  return sent;
}

void CZELLink::ProcessOneStatusChange() {
  tagZELEVENT entry;
  bool send = false;
  {
    std::lock_guard queue(m_queueLock);
    if (m_statusChanges.empty()) return;
    entry = m_statusChanges.front();
    m_statusChanges.pop_front();
    if (!m_statusChanges.empty()) m_statusQueue.Set();
    ChannelMasks masks = entry.Masks();
    if (entry.dwKind == kStatusChangeAlarm) {
      if (masks == m_lastSentAlarm) return;
      m_status.tmChange = entry.tmChange;
      m_status.SetAlarm(masks);
      send = m_registered.load();
    } else if (entry.dwKind == kStatusChangeVideoLoss) {
      if (masks != m_status.VideoLoss()) {
        m_status.tmChange = entry.tmChange;
        m_status.SetVideoLoss(masks);
        // A channel without video has no alarm to show.
        ChannelMasks alarm = m_status.Alarm();
        alarm.lo &= ~masks.lo;
        alarm.hi &= ~masks.hi;
        m_status.SetAlarm(alarm);
      }
      send = m_registered.load();
    }
  }
  if (!send || !SendStatus()) return;
  std::lock_guard queue(m_queueLock);
  if (entry.dwKind == kStatusChangeAlarm) {
    m_lastSentAlarm = entry.Masks();
  } else {
    m_lastSentVideoLoss = entry.Masks();
  }
}

void CZELLink::SendOneEventRecord() {
  std::vector<uint8_t> record;
  {
    std::lock_guard queue(m_queueLock);
    if (m_eventRecords.empty()) return;
    record = std::move(m_eventRecords.front());
    m_eventRecords.pop_front();
    // One record per wake-up; the rest follow on the next ones.
    if (!m_eventRecords.empty()) m_outQueue.Set();
  }
  if (!m_registered.load()) return;
  NoteSendResult(Send(record, kReleaseEventRecord));
}
