#pragma once
// LinkHealth: one running link's health, as the status command, the metrics, the journal, the
// window and the watchdog read it: each side's state and since when, the last failure in words,
// the recorder's back-off and subscription, the alarms and disks the recorder last reported,
// and the link's counters since it started.
//
// Threads: the link thread writes the station side and the forwarded counts, the recorder
// client's threads the recorder side (through RecorderHealth), the report threads the alarms
// and disks; readers take snapshots from any thread. Locks: m_lock guards every member that is
// not an atomic; it is a leaf (nothing else is taken while it is held) and held only to copy,
// so a snapshot never waits on a link's connection or send path. The two states are also kept
// in atomics, so that the once-a-second passes read levels without the lock.
// Ownership: shared by the link that writes it and the registry that lists it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/health/health_states.h"
#include "bridge/health/recorder_health.h"
#include "platform/thread_progress.h"

namespace health {

using Moment = std::chrono::system_clock::time_point;

struct LinkIdentity {
  std::string name;             // the station login ID, as configured
  std::string family;           // "raysharp", "uniview" or "unknown"
  std::string recorderAddress;  // "HOST:PORT"
  std::string stationAddress;   // "HOST:PORT"
  bool enabled = false;
  friend bool operator==(const LinkIdentity&, const LinkIdentity&) = default;
};

struct FaultyDisk {
  uint32_t id = 0;
  std::string state;  // "full", "error" or "missing"
  friend bool operator==(const FaultyDisk&, const FaultyDisk&) = default;
};

struct SideFailure {
  std::string words;  // empty: none yet
  FailureKind kind = FailureKind::kNone;
  Moment since{};
  friend bool operator==(const SideFailure&, const SideFailure&) = default;
};

// A copy of one link's health. Channel sets are bit masks: bit n is channel n + 1.
struct LinkHealthSnapshot {
  LinkIdentity identity;
  bool running = false;  // a link object runs for it (the service is on and the row ticked)

  StationState station = StationState::kOff;
  Moment stationSince{};
  SideFailure stationError;

  RecorderState recorder = RecorderState::kOff;
  Moment recorderSince{};
  std::optional<Moment> backoffUntil;
  SideFailure recorderError;
  std::optional<Moment> subscriptionExpires;

  std::optional<Moment> lastAlarm;
  uint64_t motion = 0;
  uint64_t videoLoss = 0;
  uint64_t tamper = 0;
  std::optional<uint32_t> diskCount;  // none until the recorder listed its disks
  std::vector<FaultyDisk> faultyDisks;

  uint64_t stationReconnects = 0;
  uint64_t recorderFailures = 0;
  std::map<FailureKind, uint64_t> recorderFailuresByKind;
  std::array<uint64_t, kAlarmKindCount> forwarded{};

  // The record's change count when this copy was taken (LinkHealth::Changes), and the moment
  // a channel of `tamper` leaves the list without any change: what a cached rendering of this
  // copy stays true until.
  uint64_t changes = 0;
  std::optional<Moment> tamperEnds;

  HealthLevel Level() const { return running ? LevelOf(station, recorder) : HealthLevel::kOff; }
  bool Healthy() const { return Level() == HealthLevel::kHealthy; }
};

class LinkHealth final : public RecorderHealth {
 public:
  // How long a tamper alarm keeps its channel in the tamper list: neither family reports the
  // end of a tamper, only each time it happens.
  static constexpr std::chrono::seconds kTamperShownFor{60};

  explicit LinkHealth(LinkIdentity identity);

  const LinkIdentity& Identity() const { return m_identity; }

  // ---- Station side (link thread) ----
  void StationConnecting();
  // A connection or login failed; the link tries again.
  void StationFailed(std::string_view words);
  // Logged in; a login after an earlier one of this link counts as a reconnect.
  void StationLoggedIn();
  void StationRegistered();
  void StationOff();
  void AlarmForwarded(AlarmKind kind);

  // ---- Recorder side (RecorderHealth, the client's threads) ----
  void RecorderConnecting() override;
  void RecorderUp() override;
  void RecorderFailed(std::string_view words, std::chrono::milliseconds retryIn) override;
  void RecorderOff() override;
  void SubscriptionExpires(std::optional<Moment> at) override;

  // ---- What the recorder reported (report threads) ----
  // An alarm report arrived.
  void AlarmReceived();
  // The channels in motion and in video loss now.
  void ActiveAlarms(uint64_t motion, uint64_t videoLoss);
  // Channels on which a tamper alarm was reported just now.
  void TamperReported(uint64_t channels);
  void Disks(uint32_t count, std::vector<FaultyDisk> faulty);

  // The link thread's progress, for the watchdog.
  platform::ThreadProgress& LinkThread() { return m_linkThread; }
  const platform::ThreadProgress& LinkThread() const { return m_linkThread; }

  // Without the lock: the two sides' states.
  StationState Station() const { return m_stationState.load(std::memory_order_relaxed); }
  RecorderState Recorder() const { return m_recorderState.load(std::memory_order_relaxed); }
  // Without the lock: grows with every change a snapshot would show, so a reader that kept
  // what it made of an earlier snapshot knows whether it still holds. Repeated reports of
  // the same values (disks, alarms, subscription) leave it as it is.
  uint64_t Changes() const { return m_changes.load(std::memory_order_acquire); }

  LinkHealthSnapshot Snapshot(Moment now = std::chrono::system_clock::now()) const;

  // The clock of the record's time stamps; tests set their own.
  void SetClockForTest(Moment (*now)()) { m_now = now; }

 private:
  void SetStationLocked(StationState state);
  void SetRecorderLocked(RecorderState state);
  void ClearBackoffLocked();
  void ChangedLocked() { m_changes.fetch_add(1, std::memory_order_release); }

  const LinkIdentity m_identity;
  Moment (*m_now)() = [] { return std::chrono::system_clock::now(); };
  std::atomic<StationState> m_stationState{StationState::kOff};
  std::atomic<RecorderState> m_recorderState{RecorderState::kOff};
  std::atomic<uint64_t> m_changes{0};  // written under m_lock
  platform::ThreadProgress m_linkThread;

  mutable std::mutex m_lock;
  Moment m_stationSince{};                  // m_lock
  SideFailure m_stationError;               // m_lock
  Moment m_recorderSince{};                 // m_lock
  std::optional<Moment> m_backoffUntil;     // m_lock
  SideFailure m_recorderError;              // m_lock
  std::optional<Moment> m_subscriptionExpires;  // m_lock
  std::optional<Moment> m_lastAlarm;        // m_lock
  uint64_t m_motion = 0;                    // m_lock
  uint64_t m_videoLoss = 0;                 // m_lock
  std::array<Moment, 64> m_tamperAt{};      // m_lock; by channel, epoch: never
  std::optional<uint32_t> m_diskCount;      // m_lock
  std::vector<FaultyDisk> m_faultyDisks;    // m_lock
  bool m_loggedInBefore = false;            // m_lock
  uint64_t m_stationReconnects = 0;         // m_lock
  uint64_t m_recorderFailures = 0;          // m_lock
  std::map<FailureKind, uint64_t> m_recorderFailuresByKind;  // m_lock
  std::array<uint64_t, kAlarmKindCount> m_forwarded{};       // m_lock
};

}  // namespace health
