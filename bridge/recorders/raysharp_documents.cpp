/*
 * Turns the JSON answers of the recorder into plain structs for device info, channels, alarms and
 * disks. Each parser walks from the root through its "data" object to the part it needs, and
 * returns false with the output untouched when that path is missing or mistyped. Past that point a
 * bad field no longer fails the call: it becomes an empty text, zero or false, and the has...
 * members, where there are any, tell such a default from a value that was sent.
 */
#include "bridge/recorders/raysharp_documents.h"

#include <json/value.h>

#include <limits>

#include "bridge/recorders/json_text.h"

namespace recorders {
namespace {

// Null when the key is absent or the parent is no object; the type test comes first because find
// may not be used on an array or a text. The pointer leads into the parsed tree, so it is good
// only as long as the root lives.
const Json::Value* Member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  return object.find(key, key + std::char_traits<char>::length(key));
}

// An empty string counts as present, which the result of Text alone could not show.
bool HasText(const Json::Value& object, const char* key) {
  const Json::Value* value = Member(object, key);
  return value && value->isString();
}

std::string Text(const Json::Value& object, const char* key) {
  const Json::Value* value = Member(object, key);
  return value && value->isString() ? value->asString() : std::string();
}

// Booleans, and numbers as recorders sometimes write flags.
bool HasFlag(const Json::Value& object, const char* key) {
  const Json::Value* value = Member(object, key);
  return value && (value->isBool() || value->isInt64() || value->isUInt64());
}

bool Flag(const Json::Value& object, const char* key) {
  const Json::Value* value = Member(object, key);
  if (!value) return false;
  if (value->isBool()) return value->asBool();
  if (value->isInt64()) return value->asInt64() != 0;
  // Only numbers above the int64 range get here, so the value cannot be zero.
  if (value->isUInt64()) return true;
  return false;
}

const Json::Value* Object(const Json::Value& object, const char* key) {
  const Json::Value* value = Member(object, key);
  return value && value->isObject() ? value : nullptr;
}

int64_t Integer(const Json::Value& object, const char* key) {
  const Json::Value* value = Member(object, key);
  if (!value) return 0;
  if (value->isInt64()) return value->asInt64();
  // Too large for int64, so it is capped: 9223372036854775808 gives 9223372036854775807. A
  // fraction such as 2.5, or a number written as text, gives 0 below.
  if (value->isUInt64()) return std::numeric_limits<int64_t>::max();
  return 0;
}

// A size in MiB: a non-negative number, fractions cut; anything else is no size.
bool Size(const Json::Value& object, const char* key, uint64_t& size) {
  size = 0;
  const Json::Value* value = Member(object, key);
  if (!value || !value->isNumeric() || value->isBool()) return false;
  if (value->isUInt64()) {
    size = value->asUInt64();
    return true;
  }
  if (value->isIntegral()) return false;  // negative
  double number = value->asDouble();
  // Written as a negation so that NaN is refused too. The upper bound rounds to 2^64 as a double,
  // which keeps the cast below within range: 1863.7 becomes 1863, while -0.5 and 1e20 are no size.
  if (!(number >= 0.0) || number >= 18446744073709551615.0) return false;
  size = static_cast<uint64_t>(number);
  return true;
}

const Json::Value* Data(const Json::Value& root) {
  const Json::Value* data = Member(root, "data");
  return data && data->isObject() ? data : nullptr;
}

}  // namespace

bool ParseRaysharpDeviceInfo(std::string_view json, RaysharpDeviceInfo& out) {
  Json::Value root;
  if (!ParseJson(json, root)) return false;
  const Json::Value* data = Data(root);
  if (!data) return false;
  out.channelNum = Integer(*data, "channel_num");
  out.sysChannelNum = Integer(*data, "sys_channel_num");
  out.deviceType = Text(*data, "device_type");
  out.macAddr = Text(*data, "mac_addr");
  return true;
}

bool ParseRaysharpChannelList(std::string_view json, std::vector<RaysharpChannelItem>& out) {
  Json::Value root;
  if (!ParseJson(json, root)) return false;
  const Json::Value* data = Data(root);
  const Json::Value* param = data ? Member(*data, "channel_param") : nullptr;
  const Json::Value* items = param ? Member(*param, "items") : nullptr;
  if (!items || !items->isArray()) return false;
  // Cleared only once the array is found, so a failed parse keeps the caller's earlier list. An
  // empty array succeeds and leaves the list empty.
  out.clear();
  // Items beyond the limit are dropped and the call still succeeds. An item that is no object
  // still adds an entry with defaults, so entry i matches array position i.
  for (Json::ArrayIndex i = 0; i < items->size() && out.size() < kMaxRaysharpChannelItems; ++i) {
    const Json::Value& item = (*items)[i];
    RaysharpChannelItem parsed;
    parsed.channel = Text(item, "channel");
    parsed.channelName = Text(item, "channel_name");
    parsed.videoloss = Flag(item, "videoloss");
    parsed.connectStatus = Text(item, "connect_status");
    out.push_back(std::move(parsed));
  }
  return true;
}

bool ParseRaysharpAlarms(std::string_view json, std::vector<RaysharpChannelAlarm>& out) {
  Json::Value root;
  if (!ParseJson(json, root)) return false;
  const Json::Value* data = Data(root);
  const Json::Value* list = data ? Member(*data, "alarm_list") : nullptr;
  // An empty alarm_list is a failure, whereas an empty channel_alarm array below succeeds with no
  // alarms. Only the first alarm_list entry is read.
  if (!list || !list->isArray() || list->empty()) return false;
  const Json::Value* elements = Member((*list)[0], "channel_alarm");
  if (!elements || !elements->isArray()) return false;
  out.clear();
  for (Json::ArrayIndex i = 0; i < elements->size() && out.size() < kMaxRaysharpAlarmElements;
       ++i) {
    const Json::Value& element = (*elements)[i];
    RaysharpChannelAlarm parsed;
    parsed.channel = Text(element, "channel");
    // An element {"motion_alarm":false} gives hasMotion true and motion false, but hasVideoloss
    // false: video loss was not mentioned, which differs from being reported as over.
    parsed.hasVideoloss = HasFlag(element, "videoloss");
    parsed.videoloss = Flag(element, "videoloss");
    parsed.hasMotion = HasFlag(element, "motion_alarm");
    parsed.motion = Flag(element, "motion_alarm");
    if (const Json::Value* connect = Object(element, "camera_connect_status")) {
      // Set by the object alone, so the status text may still be empty; hasIntSubtype below needs
      // the text itself.
      parsed.hasConnectStatus = true;
      parsed.connectStatus = Text(*connect, "connect_status");
    }
    if (const Json::Value* intAlarm = Object(element, "int_alarm")) {
      parsed.hasIntSubtype = HasText(*intAlarm, "int_subtype");
      parsed.intSubtype = Text(*intAlarm, "int_subtype");
      parsed.intAlarmVal = Flag(*intAlarm, "alarm_val");
    }
    out.push_back(std::move(parsed));
  }
  return true;
}

bool ParseRaysharpDisks(std::string_view json, std::vector<RaysharpDisk>& out) {
  Json::Value root;
  if (!ParseJson(json, root)) return false;
  const Json::Value* data = Data(root);
  const Json::Value* disks = data ? Member(*data, "disk_info") : nullptr;
  if (!disks || !disks->isArray()) return false;
  out.clear();
  for (Json::ArrayIndex i = 0; i < disks->size() && out.size() < kMaxRaysharpDisks; ++i) {
    const Json::Value& disk = (*disks)[i];
    RaysharpDisk parsed;
    // Size writes 0 when it fails, so only the flag separates a reported 0 from a missing or
    // negative size. The disk is listed either way.
    parsed.hasTotalSize = Size(disk, "total_size", parsed.totalSizeMiB);
    parsed.hasFreeSize = Size(disk, "free_size", parsed.freeSizeMiB);
    parsed.id = Integer(disk, "id");
    parsed.serial = Text(disk, "serial_no");
    parsed.model = Text(disk, "model");
    parsed.status = Text(disk, "status");
    out.push_back(std::move(parsed));
  }
  return true;
}

}  // namespace recorders
