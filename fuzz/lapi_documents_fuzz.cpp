// LAPI answers and pushed alarms through their readers. The first byte picks the document (and,
// for pushes, the recorder's channel count); the rest is the recorder's text. Checks what the
// client and the link rely on: counts that match the records and stay within the cap,
// accepted subscriptions with a usable id and reference, alarm reports only for known types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/recorders/lapi_alarms.h"
#include "bridge/recorders/lapi_disk_state.h"
#include "bridge/recorders/lapi_documents.h"
#include "fuzz/fuzz_target.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

template <typename Group>
void CheckGroup(const Group& group) {
  Require(group.count >= 0 && static_cast<size_t>(group.count) == group.disks.size());
  Require(group.disks.size() <= lapi::kMaxListElements);
}

void CheckStorage(const UniviewStorageInfo& storage) {
  CheckGroup(storage.localHdds);
  CheckGroup(storage.sds);
  CheckGroup(storage.arrays);
  CheckGroup(storage.cabinet1);
  CheckGroup(storage.cabinet2);
  CheckGroup(storage.nas);
  CheckGroup(storage.esata);
  std::vector<UniviewDiskInfo> present = lapi::PresentLocalDisks(storage);
  Require(present.size() <= storage.localHdds.disks.size());
  for (const UniviewDiskInfo& disk : present) {
    Require(disk.Status != 0);
    Require(lapi::DiskStateOf(disk) <= lapi::kDiskMissing);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] & 7) {
    case 0: {
      UniviewDeviceInfo info;
      (void)lapi::ParseDeviceInfoAnswer(text, info);  // any answer is fine; it must hold up
      break;
    }
    case 1: {
      UniviewChannelList list;
      bool reported = lapi::ParseChannelsAnswer(text, list);
      Require(static_cast<size_t>(list.count) == list.channels.size());
      Require(list.channels.size() <= lapi::kMaxListElements);
      Require(reported || list.count == 0);
      break;
    }
    case 2:
    case 3: {
      UniviewStorageInfo storage;
      (void)lapi::ParseStorageAnswer(text, (data[0] & 7) == 2 ? lapi::StorageLayout::kDetailInfos
                                                        : lapi::StorageLayout::kContainers,
                               storage);
      CheckStorage(storage);
      break;
    }
    case 4: {
      lapi::SubscriptionAnswer answer = lapi::ParseSubscriptionAnswer(text);
      if (answer.accepted) {
        Require(answer.id >= 0);
        Require(answer.reference == lapi::SubscriptionReference(answer.id));
        // An answer that names the renewal path is also a good renewal answer.
        lapi::Envelope envelope;
        Require(lapi::ReadEnvelope(text, envelope));
        if (envelope.responseUrl == answer.reference)
          Require(lapi::ParseRenewalAnswer(text, answer.reference));
      } else {
        Require(answer.id == -1 && answer.reference.empty());
      }
      break;
    }
    case 5: {
      (void)lapi::ResponseCodeOf(text);
      lapi::Envelope envelope;
      if (lapi::ReadEnvelope(text, envelope)) Require(envelope.data.isObject());
      break;
    }
    default: {
      UniviewAlarmInfo info;
      UniviewAlarmReport report;
      int32_t channelCount = data[0] >> 3;
      bool reported = lapi::ParseAlarm(text, channelCount, info, report);
      Require(info.Objects.size() <= lapi::kMaxListElements);
      if (reported) {
        Require(report.AlarmKind == lapi::MapAlarmType(info.AlarmType) && report.AlarmKind != -1);
        Require(report.Detail == &info);
        if (info.AlarmSrcID > 0) {
          Require(report.Channel == info.AlarmSrcID - 1);
        } else {
          Require(report.Channel == info.AlarmSrcID || (report.Channel == 0 && channelCount == 1));
        }
      } else {
        Require(report.AlarmKind == -1 && report.Detail == nullptr);
      }
      break;
    }
  }
  return 0;
}
