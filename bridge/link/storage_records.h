#pragma once
// The link's storage model: one storage group of the recorder's disks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/link/station_records.h"
#include "platform/time.h"

enum : uint8_t {
  kDiskNormal = 0,
  kDiskFull = 1,
  kDiskError = 2,
  kDiskMissing = 3,
};

struct tagQBDISKINFO {
  uint8_t byAlarmSent = 0;  // an alarm went out for this disk and was not cleared since
  uint8_t byState = kDiskNormal;
  uint8_t byDiskId = 0;
  uint8_t byPresent = 1;
  uint32_t dwReserved = 0;
  uint64_t qwTotalBytes = 0;
  uint64_t qwFreeBytes = 0;
  std::string serial;
  std::string name;
};

inline constexpr size_t kMaxStorageGroups = 16;
inline constexpr size_t kMaxAddressedDisks = 16;

struct ZELSTORAGEGROUP {
  uint8_t byType = 3;
  ChannelMasks channels;
  platform::SYSTEMTIME tmRecordingStart;  // never set
  uint64_t qwTotalBytes = 0;
  uint64_t qwFreeBytes = 0;
  std::vector<std::unique_ptr<tagQBDISKINFO>> disks;
};

// Sizes reported by a recorder in MiB, as the station counts them: whole GiB.
inline uint64_t DiskBytesFromMiB(uint64_t mebibytes) { return (mebibytes / 1024) << 30; }
