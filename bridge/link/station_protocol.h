#pragma once
// Message codes and release tags of the station connection.

#include <cstdint>

enum : uint8_t {
  ZELCMD_UNSUPPORTED = 0,
  ZELCMD_LOGIN = 1,
  ZELCMD_LOGOUT = 3,
  ZELCMD_RECONNECT = 4,
  ZELCMD_KEEPALIVE = 6,
  ZELCMD_EVENT = 8,
  ZELCMD_STATUS = 10,
  ZELCMD_DISKREPORT = 13,
  ZELCMD_HELLO = 14,
  ZELCMD_DISKALARM = 19,
  ZELCMD_SERVERLIST = 20,
  ZELCMD_STORAGE = 21,
  ZELCMD_DEVICEINFO = 23,
};

// What OnSendComplete does with a returned buffer.
enum : uint32_t {
  kReleaseStatic = 0,      // constant one-byte messages
  kReleaseQueued = 1,      // hello, queued disk summaries and disk alarms
  kReleaseEventRecord = 2, // queued event records
  kReleaseAnswer = 3,      // login, unsupported, status, storage
  kReleaseSynchronous = 4, // device description and logout: the sender waits for completion
};

// Types of command-queue entries.
enum : uint32_t {
  kCommandDiskSummary = 2,
  kCommandStorageReport = 3,
  kCommandDiskAlarm = 14,
};

// Disk alarm kinds.
enum : uint16_t {
  kDiskAlarmFull = 1,
  kDiskAlarmError = 2,
  kDiskAlarmMissing = 3,
};

inline constexpr uint32_t kHelloSize = 20;
inline constexpr uint32_t kStatusMessageSize = 101;
inline constexpr uint32_t kEventRecordSize = 176;
inline constexpr uint32_t kDiskSummarySize = 72;
inline constexpr uint32_t kDiskAlarmSize = 284;
inline constexpr uint32_t kPlainLoginCapacity = 272;
inline constexpr uint32_t kEncryptedLoginCapacity = 560;
inline constexpr uint32_t kDeviceInfoHeaderSize = 84;
