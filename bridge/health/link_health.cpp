/*
 * Keeps the live record of one running link: reports from its threads update states, failures,
 * alarms and counters under one mutex, and Snapshot copies them out for readers. Each update that
 * alters what a snapshot shows also raises a change count, so readers can tell without the lock
 * whether an earlier copy still holds. Helpers ending in "Locked" expect the caller to hold m_lock
 * already; the mutex is not recursive, so they must not take it.
 */
#include "bridge/health/link_health.h"

#include <utility>

namespace health {

namespace {

class Nothing final : public RecorderHealth {
 public:
  void RecorderConnecting() override {}
  void RecorderUp() override {}
  void RecorderFailed(std::string_view, std::chrono::milliseconds) override {}
  void RecorderOff() override {}
  void SubscriptionExpires(std::optional<Moment>) override {}
};

}  // namespace

// One shared object is enough because its methods do nothing and hold no state, so calls from
// several threads cannot disturb each other. It lives until the program ends, so callers may keep
// the reference.
RecorderHealth& NoRecorderHealth() {
  static Nothing nothing;
  return nothing;
}

LinkHealth::LinkHealth(LinkIdentity identity) : m_identity(std::move(identity)) {
  // Both sides start with the same time stamp. This uses the default clock, since a test can set
  // its own only after construction.
  const Moment now = m_now();
  m_stationSince = now;
  m_recorderSince = now;
}

// A repeated state returns early, so "since" stays the time the state was entered and the change
// count does not move. Relaxed order is enough for the atomic here because writers are already
// serialized by m_lock.
void LinkHealth::SetStationLocked(StationState state) {
  if (m_stationState.load(std::memory_order_relaxed) == state) return;
  m_stationState.store(state, std::memory_order_relaxed);
  m_stationSince = m_now();
  ChangedLocked();
}

void LinkHealth::SetRecorderLocked(RecorderState state) {
  if (m_recorderState.load(std::memory_order_relaxed) == state) return;
  m_recorderState.store(state, std::memory_order_relaxed);
  m_recorderSince = m_now();
  ChangedLocked();
}

void LinkHealth::ClearBackoffLocked() {
  if (!m_backoffUntil) return;
  m_backoffUntil.reset();
  ChangedLocked();
}

void LinkHealth::StationConnecting() {
  std::lock_guard lock(m_lock);
  SetStationLocked(StationState::kConnecting);
}

void LinkHealth::StationFailed(std::string_view words) {
  std::lock_guard lock(m_lock);
  // A failed attempt leaves the station connecting, not off, because the link tries again.
  SetStationLocked(StationState::kConnecting);
  // The same failure again keeps its first time: "since when" is when it began.
  if (m_stationError.words != words) {
    m_stationError = {std::string(words), ClassifyFailure(words), m_now()};
    ChangedLocked();
  }
}

void LinkHealth::StationLoggedIn() {
  std::lock_guard lock(m_lock);
  // The first login only sets the flag, so three logins give two reconnects. The count is raised
  // here explicitly, as SetStationLocked reports a change of state only.
  if (m_loggedInBefore) {
    ++m_stationReconnects;
    ChangedLocked();
  }
  m_loggedInBefore = true;
  SetStationLocked(StationState::kLoggedIn);
}

void LinkHealth::StationRegistered() {
  std::lock_guard lock(m_lock);
  SetStationLocked(StationState::kRegistered);
}

void LinkHealth::StationOff() {
  std::lock_guard lock(m_lock);
  SetStationLocked(StationState::kOff);
}

void LinkHealth::AlarmForwarded(AlarmKind kind) {
  std::lock_guard lock(m_lock);
  // The enum value is the array index, so the kinds must stay numbered from 0 and below
  // kAlarmKindCount.
  ++m_forwarded[static_cast<size_t>(kind)];
  ChangedLocked();
}

void LinkHealth::RecorderConnecting() {
  std::lock_guard lock(m_lock);
  ClearBackoffLocked();
  SetRecorderLocked(RecorderState::kConnecting);
}

void LinkHealth::RecorderUp() {
  std::lock_guard lock(m_lock);
  ClearBackoffLocked();
  SetRecorderLocked(RecorderState::kUp);
}

// Every call counts as a failure, even with the same words, while the stored error keeps its first
// time until the words differ. A retryIn of 5000 ms sets the end of the back-off five seconds
// after now.
void LinkHealth::RecorderFailed(std::string_view words, std::chrono::milliseconds retryIn) {
  std::lock_guard lock(m_lock);
  const Moment now = m_now();
  const FailureKind kind = ClassifyFailure(words);
  ++m_recorderFailures;
  ++m_recorderFailuresByKind[kind];
  if (m_recorderError.words != words) m_recorderError = {std::string(words), kind, now};
  m_backoffUntil = now + std::chrono::duration_cast<Moment::duration>(retryIn);
  // The expiry belonged to the connection that just failed and must not be shown during the
  // back-off.
  m_subscriptionExpires.reset();
  // Needed besides SetRecorderLocked, which does nothing when the side is already backing off
  // although counters and back-off time have moved. A first failure thus raises the count twice,
  // which is harmless: it only has to grow.
  ChangedLocked();
  SetRecorderLocked(RecorderState::kBackingOff);
}

void LinkHealth::RecorderOff() {
  std::lock_guard lock(m_lock);
  ClearBackoffLocked();
  if (m_subscriptionExpires) {
    m_subscriptionExpires.reset();
    ChangedLocked();
  }
  SetRecorderLocked(RecorderState::kOff);
}

void LinkHealth::SubscriptionExpires(std::optional<Moment> at) {
  std::lock_guard lock(m_lock);
  // Two empty optionals compare equal, so clearing an expiry that is not set is no change.
  if (m_subscriptionExpires == at) return;
  m_subscriptionExpires = at;
  ChangedLocked();
}

void LinkHealth::AlarmReceived() {
  std::lock_guard lock(m_lock);
  // The time moves with each report, so this always counts as a change, unlike ActiveAlarms with
  // the same masks.
  m_lastAlarm = m_now();
  ChangedLocked();
}

void LinkHealth::ActiveAlarms(uint64_t motion, uint64_t videoLoss) {
  std::lock_guard lock(m_lock);
  if (m_motion == motion && m_videoLoss == videoLoss) return;
  m_motion = motion;
  m_videoLoss = videoLoss;
  ChangedLocked();
}

void LinkHealth::TamperReported(uint64_t channels) {
  if (channels == 0) return;
  std::lock_guard lock(m_lock);
  const Moment now = m_now();
  for (size_t channel = 0; channel < m_tamperAt.size(); ++channel) {
    // Bit 0 is channel 1: a mask of 5 stamps entries 0 and 2, channels 1 and 3. A repeated tamper
    // renews the stamp and so extends its time in the list.
    if ((channels >> channel) & 1u) m_tamperAt[channel] = now;
  }
  ChangedLocked();
}

void LinkHealth::Disks(uint32_t count, std::vector<FaultyDisk> faulty) {
  std::lock_guard lock(m_lock);
  // An empty optional differs from every number, so a first report of 0 disks is still recorded.
  // The faulty disks are compared in order; the same ones in another order count as a change.
  if (m_diskCount == count && m_faultyDisks == faulty) return;
  m_diskCount = count;
  m_faultyDisks = std::move(faulty);
  ChangedLocked();
}

LinkHealthSnapshot LinkHealth::Snapshot(Moment now) const {
  LinkHealthSnapshot copy;
  // The identity is const and can be copied before the lock is taken, which keeps the locked part
  // shorter.
  copy.identity = m_identity;
  copy.running = true;
  std::lock_guard lock(m_lock);
  copy.station = m_stationState.load(std::memory_order_relaxed);
  copy.stationSince = m_stationSince;
  copy.stationError = m_stationError;
  copy.recorder = m_recorderState.load(std::memory_order_relaxed);
  copy.recorderSince = m_recorderSince;
  copy.backoffUntil = m_backoffUntil;
  copy.recorderError = m_recorderError;
  copy.subscriptionExpires = m_subscriptionExpires;
  copy.lastAlarm = m_lastAlarm;
  copy.motion = m_motion;
  copy.videoLoss = m_videoLoss;
  // Read under the same lock as the values, so the count belongs exactly to this copy; read
  // outside it, the count could cover an update the copy lacks.
  copy.changes = m_changes.load(std::memory_order_relaxed);
  for (size_t channel = 0; channel < m_tamperAt.size(); ++channel) {
    const Moment at = m_tamperAt[channel];
    // Expiry is worked out on reading, with no timer. Stamps of 12:00:00 and 12:00:20 read at
    // 12:00:30 give both channels and a tamperEnds of 12:01:00, the earlier end; at 12:01:00
    // exactly the first channel is gone.
    if (at == Moment{} || now - at >= kTamperShownFor) continue;
    // The one must be 64 bits wide, as shifting a plain int would be undefined for the higher
    // channels.
    copy.tamper |= uint64_t{1} << channel;
    const Moment ends = at + kTamperShownFor;
    if (!copy.tamperEnds || ends < *copy.tamperEnds) copy.tamperEnds = ends;
  }
  copy.diskCount = m_diskCount;
  copy.faultyDisks = m_faultyDisks;
  copy.stationReconnects = m_stationReconnects;
  copy.recorderFailures = m_recorderFailures;
  copy.recorderFailuresByKind = m_recorderFailuresByKind;
  copy.forwarded = m_forwarded;
  return copy;
}

}  // namespace health
