#pragma once
// Reports of Raysharp-family recorders, taken as the reply texts the recorder sent, turned into
// changes of the link's state. The rules over the parsed replies are pure functions
// (raysharp_rules.h); this class applies them and queues what changed.
//
// Threads and ownership: see CRecorderTranslation. The handlers may also be called directly
// (tests, fuzzing) when nothing else reports to the same state at the same time.

#include <cstdint>
#include <string_view>
#include <vector>

#include "bridge/link/link_state.h"
#include "bridge/link/recorder_translation.h"
#include "bridge/recorders/raysharp_documents.h"

class CRaysharpTranslation final : public CRecorderTranslation {
 public:
  // diskLossPauseMs: after a disk went missing, the pause that lets the recorder's logout go
  // out before the station link is dropped.
  CRaysharpTranslation(CLinkState& state, uint32_t diskLossPauseMs);

  int ClientType() const override { return kClientTypeRaysharp; }
  void Translate(int code, CLogClient& client, const char* json, const void* record) override;

  void HandleDeviceInfo(std::string_view json);
  void HandleChannelList(std::string_view json);
  void HandleAlarms(std::string_view json);
  // client: the recorder whose session ends when its disk set changed; may be null.
  void HandleDisks(std::string_view json, CLogClient* client);

 private:
  // The steps of a disk list, in the order HandleDisks takes them.
  struct DiskPass {
    std::vector<bool> seen;  // per known disk: matched by an element of the list
    size_t healthy = 0;      // known disks the list reports healthy or tolerated
    bool sizesUpdated = false;
  };
  [[nodiscard]] bool HandleEmptyDiskList(size_t known, const platform::SYSTEMTIME& now);
  void DescribeDisks(const std::vector<recorders::RaysharpDisk>& disks);
  DiskPass ApplyDiskStates(const std::vector<recorders::RaysharpDisk>& disks, size_t known,
                           const platform::SYSTEMTIME& now);
  void RaiseMissingDisks(const std::vector<bool>& seen, const platform::SYSTEMTIME& now);

  CLinkState& m_state;
  const uint32_t m_diskLossPauseMs;
};
