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

RecorderHealth& NoRecorderHealth() {
  static Nothing nothing;
  return nothing;
}

LinkHealth::LinkHealth(LinkIdentity identity) : m_identity(std::move(identity)) {
  const Moment now = m_now();
  m_stationSince = now;
  m_recorderSince = now;
}

void LinkHealth::SetStationLocked(StationState state) {
  if (m_stationState.load(std::memory_order_relaxed) == state) return;
  m_stationState.store(state, std::memory_order_relaxed);
  m_stationSince = m_now();
}

void LinkHealth::SetRecorderLocked(RecorderState state) {
  if (m_recorderState.load(std::memory_order_relaxed) == state) return;
  m_recorderState.store(state, std::memory_order_relaxed);
  m_recorderSince = m_now();
}

void LinkHealth::StationConnecting() {
  std::lock_guard lock(m_lock);
  SetStationLocked(StationState::kConnecting);
}

void LinkHealth::StationFailed(std::string_view words) {
  std::lock_guard lock(m_lock);
  SetStationLocked(StationState::kConnecting);
  // The same failure again keeps its first time: "since when" is when it began.
  if (m_stationError.words != words) m_stationError = {std::string(words), ClassifyFailure(words), m_now()};
}

void LinkHealth::StationLoggedIn() {
  std::lock_guard lock(m_lock);
  if (m_loggedInBefore) ++m_stationReconnects;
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
  ++m_forwarded[static_cast<size_t>(kind)];
}

void LinkHealth::RecorderConnecting() {
  std::lock_guard lock(m_lock);
  m_backoffUntil.reset();
  SetRecorderLocked(RecorderState::kConnecting);
}

void LinkHealth::RecorderUp() {
  std::lock_guard lock(m_lock);
  m_backoffUntil.reset();
  SetRecorderLocked(RecorderState::kUp);
}

void LinkHealth::RecorderFailed(std::string_view words, std::chrono::milliseconds retryIn) {
  std::lock_guard lock(m_lock);
  const Moment now = m_now();
  const FailureKind kind = ClassifyFailure(words);
  ++m_recorderFailures;
  ++m_recorderFailuresByKind[kind];
  if (m_recorderError.words != words) m_recorderError = {std::string(words), kind, now};
  m_backoffUntil = now + std::chrono::duration_cast<Moment::duration>(retryIn);
  m_subscriptionExpires.reset();
  SetRecorderLocked(RecorderState::kBackingOff);
}

void LinkHealth::RecorderOff() {
  std::lock_guard lock(m_lock);
  m_backoffUntil.reset();
  m_subscriptionExpires.reset();
  SetRecorderLocked(RecorderState::kOff);
}

void LinkHealth::SubscriptionExpires(std::optional<Moment> at) {
  std::lock_guard lock(m_lock);
  m_subscriptionExpires = at;
}

void LinkHealth::AlarmReceived() {
  std::lock_guard lock(m_lock);
  m_lastAlarm = m_now();
}

void LinkHealth::ActiveAlarms(uint64_t motion, uint64_t videoLoss) {
  std::lock_guard lock(m_lock);
  m_motion = motion;
  m_videoLoss = videoLoss;
}

void LinkHealth::TamperReported(uint64_t channels) {
  if (channels == 0) return;
  std::lock_guard lock(m_lock);
  const Moment now = m_now();
  for (size_t channel = 0; channel < m_tamperAt.size(); ++channel) {
    if ((channels >> channel) & 1u) m_tamperAt[channel] = now;
  }
}

void LinkHealth::Disks(uint32_t count, std::vector<FaultyDisk> faulty) {
  std::lock_guard lock(m_lock);
  m_diskCount = count;
  m_faultyDisks = std::move(faulty);
}

LinkHealthSnapshot LinkHealth::Snapshot(Moment now) const {
  LinkHealthSnapshot copy;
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
  for (size_t channel = 0; channel < m_tamperAt.size(); ++channel) {
    const Moment at = m_tamperAt[channel];
    if (at != Moment{} && now - at < kTamperShownFor) copy.tamper |= uint64_t{1} << channel;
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
