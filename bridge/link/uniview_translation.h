#pragma once
// Reports of Uniview-family recorders, taken as the records the client built, turned into
// changes of the link's state: identity and channels into the device description, pushed
// alarms into channel masks, tamper events and disk alarms, the storage document into the
// storage model. A channel list starts a recorder session: video loss as it gives it, motion
// clear (only pushes set it, and a session starts without any). The rules over single records are pure functions (uniview_rules.h); this class
// applies them and queues what changed.
//
// Disks: empty bays are no disks at all (they count neither as reported nor as known), and a
// disk is known by its id, which is also what a disk alarm names.
//
// Threads and ownership: see CRecorderTranslation. The handlers may also be called directly
// (tests, fuzzing) when nothing else reports to the same state at the same time.

#include <cstdint>
#include <vector>

#include "bridge/link/link_state.h"
#include "bridge/link/recorder_translation.h"
#include "bridge/recorders/lapi_records.h"

class CUniviewTranslation final : public CRecorderTranslation {
 public:
  // diskLossPauseMs: after the disk set changed, the pause that lets the recorder's
  // unsubscription go out before the station link is dropped.
  CUniviewTranslation(CLinkState& state, uint32_t diskLossPauseMs);

  int ClientType() const override { return kClientTypeUniview; }
  void Translate(int code, CLogClient& client, const char* json, const void* record) override;

  void HandleDeviceInfo(const UniviewDeviceInfo& info);
  void HandleChannelList(const UniviewChannelList& list);
  void HandleAlarm(const UniviewAlarmReport& report);
  // client: the recorder whose session ends when its disk set changed; may be null.
  void HandleStorage(const UniviewStorageInfo& storage, CLogClient* client);

 private:
  void HandleDiskAlarm(const UniviewAlarmReport& report);
  void DescribeDisks(const std::vector<UniviewDiskInfo>& disks, const platform::SYSTEMTIME& now);
  void UpdateDisks(const std::vector<UniviewDiskInfo>& disks, const platform::SYSTEMTIME& now);
  void ForgetDisks(const std::vector<UniviewDiskInfo>& disks, const platform::SYSTEMTIME& now);
  std::vector<uint8_t> KnownDiskIds();

  CLinkState& m_state;
  const uint32_t m_diskLossPauseMs;
};
