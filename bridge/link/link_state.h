#pragma once
// CLinkState: what a link's recorder reports build up and its station side sends — the device
// description and its registration message, the channel masks and the status block, the
// storage model and storage info, the queues of status changes, event records and commands,
// and the status note. The family translations (one class per recorder family) write it
// through the producer operations below; the link thread takes from its queues.
//
// Threads: translations call it from the recorder client's threads under the link's connection
// lock, so reports apply one at a time; the link thread takes from the queues and reads the
// built messages; the transport's threads read the storage info.
// Locks: the link's (LinkLocks, owned by the link, which outlives this object). The state takes
// the data and the queue lock itself, never the connection lock; each member names the lock
// that guards it, and the operations that take a lock say so (EXCLUDES), so that none is called
// with that lock held.
// Events: the register, out-queue and status-queue events are this object's; the link thread
// waits on them, the producer operations set them.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "bridge/link/link_locks.h"
#include "bridge/link/station_records.h"
#include "bridge/link/station_session.h"
#include "bridge/link/storage_records.h"
#include "platform/annotated_mutex.h"
#include "platform/event.h"
#include "platform/time.h"

class CLinkState {
 public:
  // Bounds of the queues while the link cannot send (a station that is down for long).
  static constexpr size_t kMaxStatusChanges = 1024;
  static constexpr size_t kMaxEventRecords = 256;
  static constexpr size_t kMaxCommands = 256;
  static constexpr int32_t kDiskReportPeriod = 3600;
  static constexpr int32_t kNoPeriodicDiskReport = -3630;

  struct ChannelState {
    ChannelMasks videoLoss;
    ChannelMasks alarm;
  };

  // A status change as the link thread takes it, with the time the recorder's reply behind it
  // came in (steady clock, ns; 0 when unknown), for the timing of the alarm path.
  struct StatusChange {
    tagZELEVENT change;
    int64_t replyAtNs = 0;
  };

  CLinkState(CStationSession& session, LinkLocks& locks);
  CLinkState(const CLinkState&) = delete;
  CLinkState& operator=(const CLinkState&) = delete;

  platform::Event& RegisterEvent() { return m_register; }
  platform::Event& OutQueueEvent() { return m_outQueue; }
  platform::Event& StatusQueueEvent() { return m_statusQueue; }

  // ---- Producer side: report translations ----

  // The recorder's HTTP port as the registration message carries it (80 without a client).
  void SetRecorderHttpPort(uint16_t port) EXCLUDES(m_locks.data);
  // Changes the device description under the data lock; the edit must not call the state.
  template <typename Edit>
  void EditDevice(Edit&& edit) EXCLUDES(m_locks.data) {
    platform::sync::MutexLock data(m_locks.data);
    edit(m_device);
  }
  uint16_t IpChannelOffset() const EXCLUDES(m_locks.data);
  // The end of every channel list, which a recorder session reads when it starts: the
  // recorder's state as the session found it (video loss as the list gives it, set and cleared;
  // alarms as the family knows them then) is queued where it differs from the current masks,
  // the registration message is rebuilt, the note names the device, and the link is asked to
  // register.
  void ChannelListReported(const ChannelState& sessionStart) EXCLUDES(m_locks.data, m_locks.queue);

  ChannelState CurrentChannels() const EXCLUDES(m_locks.queue);
  // While the link applies a report (connection lock): when the recorder's reply behind it came
  // in (steady clock, ns; 0 when unknown). The status changes it queues carry that time to
  // their status block, for the alarm path's timing.
  void SetReportReplyTime(int64_t replyAtNs) EXCLUDES(m_locks.queue);
  // The end of every alarm report: what differs from the current masks is queued.
  void ReportChannels(const ChannelState& channels) EXCLUDES(m_locks.queue);
  // A kind-1 (alarm) change; changes within 2 s on the seconds tick are merged so that a short
  // alarm still reaches the station (a merged change keeps the earlier reply time).
  void QueueAlarmChange(ChannelMasks masks, const platform::SYSTEMTIME& time, int32_t tick)
      EXCLUDES(m_locks.queue);
  // A kind-2 (video loss) change.
  void QueueVideoLossChange(ChannelMasks masks, const platform::SYSTEMTIME& time, int32_t tick)
      EXCLUDES(m_locks.queue);
  // A tamper event record for the channel (0-based), sent once registered.
  void QueueTamperEvent(uint32_t channelIndex, const platform::SYSTEMTIME& time) EXCLUDES(m_locks.queue);
  // The channels of the tamper events queued since the last call, for the link's health.
  ChannelMasks TakeNewTamper() EXCLUDES(m_locks.queue);

  size_t KnownDiskCount() const EXCLUDES(m_locks.data);
  // The known disks that are not healthy: (disk id, state) with kDiskFull, kDiskError or
  // kDiskMissing; with no disk known and the storage alarm raised, one entry of id 0.
  std::vector<std::pair<uint32_t, uint8_t>> FaultyDisks() const EXCLUDES(m_locks.data);
  bool StorageInfoBuilt() const EXCLUDES(m_locks.data);
  bool StorageAlarmRaised() const EXCLUDES(m_locks.data);
  void SetStorageAlarmRaised(bool raised) EXCLUDES(m_locks.data);
  // A first disk list: the group records every channel of the recorder and holds exactly these
  // disks; then the storage info is built and sent.
  void DescribeStorage(std::vector<tagQBDISKINFO> disks) EXCLUDES(m_locks.data);
  // The group records every channel of the recorder as its device description counts them.
  void RecordAllChannels() EXCLUDES(m_locks.data);
  // Changes the storage group (its disks and totals) under the data lock; the edit must not
  // call the state.
  template <typename Edit>
  void EditStorage(Edit&& edit) EXCLUDES(m_locks.data) {
    platform::sync::MutexLock data(m_locks.data);
    edit(m_groups[0]);
  }
  // Queues a disk alarm for the disk at index (>= kMaxAddressedDisks: no particular disk),
  // once until the disk's alarm-sent mark (or the storage alarm flag) is cleared.
  void RaiseDiskAlarm(size_t diskIndex, uint16_t kind, const platform::SYSTEMTIME& time) EXCLUDES(m_locks.data);
  // Builds the storage info from the storage groups and sends it.
  void BuildStorageInfo() EXCLUDES(m_locks.data);
  // Queues a disk summary (and, when forced, the storage report) if the gates allow it.
  void BuildDiskReport(bool forced) EXCLUDES(m_locks.data);
  bool HasStationConnection() const { return m_session.HasStationConnection(); }
  // The station connection is dropped and renewed (recorder lost, disk set changed); the next
  // disk list describes the storage afresh.
  void DropStationConnection(std::string_view reason) EXCLUDES(m_locks.data);

  std::string StatusNote() const EXCLUDES(m_locks.data);
  void SetStatusNote(std::string note) EXCLUDES(m_locks.data);

  // ---- Consumer side: the link thread ----

  // The registration message with its time unset, empty before the first channel list; resets
  // the periodic disk report so that the first one after registering goes out at once.
  std::vector<uint8_t> TakeRegistrationMessage() EXCLUDES(m_locks.data);
  bool HasDeviceDescription() const EXCLUDES(m_locks.data);
  void StampStatusTime(bool onlyIfUnset) EXCLUDES(m_locks.queue);
  std::vector<uint8_t> StatusMessage() const EXCLUDES(m_locks.queue);
  ChannelState StatusBlockChannels() const EXCLUDES(m_locks.queue);
  [[nodiscard]] std::optional<StatusChange> TakeStatusChange() EXCLUDES(m_locks.queue);
  // The status block takes the change: an alarm change its masks, a video-loss change its masks
  // with the lost channels' alarms cleared.
  void ApplyStatusChange(const tagZELEVENT& change) EXCLUDES(m_locks.queue);
  // Before the first status block of a registration: the changes that waited while the link
  // was away go into the block, up to the first one that would clear an alarm the block shows
  // (that one and the rest follow as usual, so a short alarm is still seen set).
  void FoldWaitingChanges() EXCLUDES(m_locks.queue);
  std::optional<std::vector<uint8_t>> TakeEventRecord() EXCLUDES(m_locks.queue);
  [[nodiscard]] std::optional<ZELLINKCMD> TakeCommand() EXCLUDES(m_locks.data);
  bool PeriodicDiskReportDue() const EXCLUDES(m_locks.data);
  void PeriodicDiskReportSent() EXCLUDES(m_locks.data);
  std::vector<uint8_t> StorageInfoMessage() const EXCLUDES(m_locks.data);
  // After registering: wakes the link thread for whatever waited meanwhile.
  void WakeForWaitingMessages() EXCLUDES(m_locks.data, m_locks.queue);

  // Tests and the fuzz targets look at these.
  std::vector<tagZELEVENT> StatusChangesForTest() const EXCLUDES(m_locks.queue);
  size_t PendingEventRecords() const EXCLUDES(m_locks.queue);

 private:
  void QueueAlarmChangeLocked(ChannelMasks masks, const platform::SYSTEMTIME& time, int32_t tick)
      REQUIRES(m_locks.queue);
  void QueueVideoLossChangeLocked(ChannelMasks masks, const platform::SYSTEMTIME& time, int32_t tick)
      REQUIRES(m_locks.queue);
  void ApplyStatusChangeLocked(const tagZELEVENT& change) REQUIRES(m_locks.queue);
  void AppendStatusChangeLocked(const tagZELEVENT& change) REQUIRES(m_locks.queue);
  void QueueCommand(uint32_t type, std::vector<uint8_t> message) EXCLUDES(m_locks.data);
  void RebuildDeviceInfoLocked() REQUIRES(m_locks.data);

  CStationSession& m_session;
  LinkLocks& m_locks;

  platform::Event m_register{platform::Event::ResetMode::kAuto};
  platform::Event m_outQueue{platform::Event::ResetMode::kAuto};
  platform::Event m_statusQueue{platform::Event::ResetMode::kAuto};

  ZELDEVICE m_device GUARDED_BY(m_locks.data);
  uint16_t m_recorderPort GUARDED_BY(m_locks.data) = 80;
  std::vector<uint8_t> m_deviceInfoMessage GUARDED_BY(m_locks.data);
  ZELSTORAGEGROUP m_groups[kMaxStorageGroups] GUARDED_BY(m_locks.data);
  uint8_t m_groupCount GUARDED_BY(m_locks.data) = 1;
  uint32_t m_diskCount GUARDED_BY(m_locks.data) = 0;
  std::vector<uint8_t> m_storageInfo GUARDED_BY(m_locks.data);
  bool m_storageInfoBuilt GUARDED_BY(m_locks.data) = false;
  bool m_storageAlarmRaised GUARDED_BY(m_locks.data) = false;
  std::deque<ZELLINKCMD> m_commands GUARDED_BY(m_locks.data);
  int32_t m_lastPeriodicDiskReport GUARDED_BY(m_locks.data) = kNoPeriodicDiskReport;
  std::string m_note GUARDED_BY(m_locks.data);

  ZELSTATUS m_status GUARDED_BY(m_locks.queue);
  ChannelMasks m_currentVideoLoss GUARDED_BY(m_locks.queue);
  ChannelMasks m_currentAlarm GUARDED_BY(m_locks.queue);
  std::deque<StatusChange> m_statusChanges GUARDED_BY(m_locks.queue);
  int64_t m_reportReplyAtNs GUARDED_BY(m_locks.queue) = 0;
  std::deque<std::vector<uint8_t>> m_eventRecords GUARDED_BY(m_locks.queue);
  ChannelMasks m_newTamper GUARDED_BY(m_locks.queue);
};
