/*
 * Filters the empty bays out of a storage document's local disks and folds the recorder's status
 * numbers into the station's disk states.
 */
#include "bridge/recorders/lapi_disk_state.h"

namespace lapi {
namespace {

constexpr int32_t kStatusEmptyBay = 0;
constexpr int32_t kStatusMissing = 1;
constexpr int32_t kStatusNormal = 3;
constexpr int32_t kStatusSleeping = 4;

}  // namespace

std::vector<UniviewDiskInfo> PresentLocalDisks(const UniviewStorageInfo& storage) {
  std::vector<UniviewDiskInfo> disks;
  for (const UniviewDiskInfo& disk : storage.localHdds.disks) {
    if (disk.Status != kStatusEmptyBay) disks.push_back(disk);
  }
  return disks;
}

uint8_t DiskStateOf(const UniviewDiskInfo& disk) {
  switch (disk.Status) {
    case kStatusNormal:
    case kStatusSleeping:
      return kDiskNormal;
    case kStatusMissing:
      return kDiskMissing;
    default:
      // An absent capacity is -1, so it reads as an error; only a reported 0 means full.
      return disk.RemainCapacity != 0 ? kDiskError : kDiskFull;
  }
}

}  // namespace lapi
