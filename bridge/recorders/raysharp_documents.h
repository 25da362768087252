#pragma once
// The members of Raysharp replies that the link reads, taken out of the JSON text. Pure
// functions over outside text: bounded, never throwing; a member of the wrong type is a member
// that is not there, for its value and for the "has" marks alike. The link applies the records
// (device description, masks, disks).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace recorders {

// At most this many channel items and alarm elements are taken from one reply.
inline constexpr size_t kMaxRaysharpChannelItems = 64;
inline constexpr size_t kMaxRaysharpAlarmElements = 1024;
inline constexpr size_t kMaxRaysharpDisks = 64;

struct RaysharpDeviceInfo {
  int64_t channelNum = 0;
  int64_t sysChannelNum = 0;
  std::string deviceType;
  std::string macAddr;
};

struct RaysharpChannelItem {
  std::string channel;  // "CH3", or a five-character prefix and a number for IP channels
  std::string channelName;
  bool videoloss = false;
  std::string connectStatus;
};

struct RaysharpChannelAlarm {
  std::string channel;
  bool hasVideoloss = false;  // a flag (boolean or number)
  bool videoloss = false;
  bool hasMotion = false;
  bool motion = false;
  bool hasConnectStatus = false;  // "camera_connect_status" is an object
  std::string connectStatus;      // its "connect_status" text
  bool hasIntSubtype = false;     // "int_alarm" is an object with an "int_subtype" text
  std::string intSubtype;
  bool intAlarmVal = false;
};

struct RaysharpDisk {
  // Sizes are non-negative numbers of MiB (fractions cut); anything else is no size.
  bool hasTotalSize = false;
  uint64_t totalSizeMiB = 0;
  bool hasFreeSize = false;
  uint64_t freeSizeMiB = 0;
  int64_t id = 0;
  std::string serial;
  std::string model;
  std::string status;
};

// "data" of a DeviceInfo reply; false when the text is not JSON or has no "data" object.
[[nodiscard]] bool ParseRaysharpDeviceInfo(std::string_view json, RaysharpDeviceInfo& out);

// "data"."channel_param"."items" (the first 64); false without that array.
[[nodiscard]] bool ParseRaysharpChannelList(std::string_view json, std::vector<RaysharpChannelItem>& out);

// "channel_alarm" of the first element of "data"."alarm_list"; false without it.
[[nodiscard]] bool ParseRaysharpAlarms(std::string_view json, std::vector<RaysharpChannelAlarm>& out);

// "data"."disk_info"; false without that array.
[[nodiscard]] bool ParseRaysharpDisks(std::string_view json, std::vector<RaysharpDisk>& out);

}  // namespace recorders
