#pragma once
// What the local disks of a Uniview-family storage document mean for the station. Real
// recorders list every bay: Status 0 is an empty bay (capacity 0, Property 255), 4 a disk
// asleep. An empty bay is no disk at all, and a sleeping disk is as healthy as an awake one.

#include <cstdint>
#include <vector>

#include "bridge/recorders/lapi_records.h"

namespace lapi {

// The station's disk states.
enum : uint8_t { kDiskNormal = 0, kDiskFull = 1, kDiskError = 2, kDiskMissing = 3 };

// The local disks, in document order, without empty bays: they count neither as reported nor
// as known disks.
std::vector<UniviewDiskInfo> PresentLocalDisks(const UniviewStorageInfo& storage);

// Status 3 or 4: normal; 1: missing; any other: full when no capacity remains, else an error.
uint8_t DiskStateOf(const UniviewDiskInfo& disk);

}  // namespace lapi
