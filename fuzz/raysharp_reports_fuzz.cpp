// Raysharp reply texts through the parsers, the link's rules and the family's translation into
// the link's state. The first byte picks the report (identity, channels, alarms, disks) and the
// IP-channel offset; the rest is the reply text. Checks what the link relies on: bounded counts
// and queues, terminated names, channels in 0-63.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/link/link_state.h"
#include "bridge/link/raysharp_rules.h"
#include "bridge/link/raysharp_translation.h"
#include "bridge/recorders/raysharp_documents.h"
#include "fuzz/fuzz_target.h"

namespace {

// A station session that is away: nothing is sent, nothing reconnects.
class AwaySession final : public CStationSession {
 public:
  bool IsRegistered() const override { return false; }
  uint32_t StationVersion() const override { return 8; }
  bool HasStationConnection() const override { return false; }
  void SendStorageInfo() override {}
  void RequestReconnect(std::string_view) override {}
  void NoteChanged() override {}
  void TraceLine(std::string_view) override {}
};

// One state over all inputs, as a link keeps it over a recorder's life.
struct Translated {
  AwaySession session;
  LinkLocks locks;
  CLinkState state{session, locks};
  CRaysharpTranslation translation{state, 0};
  CLogClient recorder{platform::GUID{}, "127.0.0.1", 80, "", "", kClientTypeRaysharp};
};

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckDevice(const ZELDEVICE& device) {
  Require(device.wChannelCount <= kMaxChannels);
  Require(device.wIpChannelOffset <= kMaxChannels);
  Require(std::memchr(device.szDeviceType, 0, sizeof(device.szDeviceType)) != nullptr);
  Require(std::memchr(device.szMac, 0, sizeof(device.szMac)) != nullptr);
  for (const auto& name : device.szChannelName) Require(std::memchr(name, 0, sizeof(name)) != nullptr);
  for (uint8_t configured : device.byConfigured) Require(configured <= 1);
}

void Translate(uint8_t selector, std::string_view text) {
  static Translated* t = new Translated;
  static const int kCodes[] = {kReportDeviceInfo, kReportChannelList, kReportAlarms, kReportStorage};
  std::string reply(text);
  t->translation.Translate(kCodes[selector & 3], t->recorder, reply.c_str(), nullptr);
  t->state.EditDevice([](const ZELDEVICE& device) { CheckDevice(device); });
  Require(t->state.KnownDiskCount() <= recorders::kMaxRaysharpDisks);
  Require(t->state.StatusChangesForTest().size() <= CLinkState::kMaxStatusChanges);
  Require(t->state.PendingEventRecords() <= CLinkState::kMaxEventRecords);
  // The link thread's part: drain what the report queued.
  while (auto change = t->state.TakeStatusChange()) t->state.ApplyStatusChange(change->change);
  while (t->state.TakeEventRecord()) {
  }
  while (t->state.TakeCommand()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Translate(data[0], text);
  ZELDEVICE device;
  device.wIpChannelOffset = data[0] >> 2;
  switch (data[0] & 3) {
    case 0: {
      recorders::RaysharpDeviceInfo info;
      if (recorders::ParseRaysharpDeviceInfo(text, info)) ApplyRaysharpDeviceInfo(info, device);
      CheckDevice(device);
      break;
    }
    case 1: {
      std::vector<recorders::RaysharpChannelItem> items;
      if (recorders::ParseRaysharpChannelList(text, items)) {
        Require(items.size() <= recorders::kMaxRaysharpChannelItems);
        ApplyRaysharpChannelList(items, device);
      }
      CheckDevice(device);
      break;
    }
    case 2: {
      std::vector<recorders::RaysharpChannelAlarm> elements;
      ChannelMasks videoLoss, alarm;
      std::vector<uint32_t> tampered;
      if (recorders::ParseRaysharpAlarms(text, elements))
        ApplyRaysharpAlarms(elements, device.wIpChannelOffset, videoLoss, alarm, tampered);
      for (uint32_t channel : tampered) Require(channel < kMaxChannels);
      break;
    }
    default: {
      std::vector<recorders::RaysharpDisk> disks;
      if (recorders::ParseRaysharpDisks(text, disks)) {
        Require(disks.size() <= recorders::kMaxRaysharpDisks);
        for (const recorders::RaysharpDisk& disk : disks) {
          ClassifyRaysharpDiskStatus(disk.status);
          RaysharpDiskName(disk.model, disk.serial);
        }
      }
      break;
    }
  }
  return 0;
}
