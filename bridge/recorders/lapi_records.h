#pragma once
// The records a Uniview-family client builds from the recorder's LAPI documents and hands to
// its link (report codes 4, 5, 7 and 9), and the paths of those documents. Member names are the
// documents' own. Integers default to -1 and texts to empty: a member that is absent or of
// another JSON type leaves its default.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lapi {

inline constexpr std::string_view kSubscriptionPath = "/LAPI/V1.0/System/Event/Subscription";
inline constexpr std::string_view kDeviceInfoPath = "/LAPI/V1.0/System/DeviceInfo";
inline constexpr std::string_view kChannelsPath = "/LAPI/V1.0/Channels/System/ChannelDetailInfos";
inline constexpr std::string_view kStoragePath = "/LAPI/V1.0/Storage/Containers/DetailInfos";
// Older recorders answer kStoragePath "Not Supported" and serve this one instead.
inline constexpr std::string_view kOldStoragePath = "/LAPI/V1.0/Storage/Containers";
// Where recorders push their alarms (the listener's path).
inline constexpr std::string_view kAlarmPath = "/LAPI/V1.0/System/Event/Notification/Alarm";

// "ResponseCode" values with a meaning for the client.
inline constexpr int kResponseSucceeded = 0;
inline constexpr int kResponseNotAuthorized = 3;  // also a stale digest nonce on some firmware
inline constexpr int kResponseNotSupported = 4;

// Elements taken from one list at most; more are ignored. Far above any real recorder.
inline constexpr size_t kMaxListElements = 1024;

}  // namespace lapi

struct UniviewDeviceInfo {
  int32_t ID = -1;
  int32_t DeviceType = -1;
  int32_t DeviceCode = -1;
  std::string DeviceName;
  std::string DeviceModel;
  std::string SerialNumber;
  std::string FirmwareVersion;
  std::string HardwareID;
  std::string UbootVersion;
  std::string Manufacturer;
  int32_t BuildYear = -1;  // the three are 0 when the document has no "BuildDate"
  int32_t BuildMonth = -1;
  int32_t BuildDay = -1;
  std::string BuildHour;  // taken only as JSON strings
  std::string BuildMinute;
};

struct UniviewChannelInfo {
  int32_t ID = -1;
  std::string Name;
  int32_t Status = -1;
  int32_t IsPoePort = -1;
  int32_t PoEStatus = -1;
  int32_t StreamNums = -1;
  int32_t DeviceType = -1;
  int32_t AccessProtocol = -1;
  int32_t OffReason = -1;
  int32_t RemoteIndex = -1;
  std::string Manufacturer;
  std::string DeviceModel;
  std::string GBID;
  int32_t AddType = -1;
  int32_t AllowDistribution = -1;
  int32_t AddressType = -1;  // "AddressInfo" members
  std::string Address;
  int32_t Port = -1;
  std::string AccessAddress;
  std::string MAC;
  std::string DDNSAddress;
};

struct UniviewChannelList {
  int32_t count = 0;
  std::vector<UniviewChannelInfo> channels;
};

// Capacities are MiB. Status 0 is an empty bay (capacity 0, Property 255), 1 a missing disk,
// 3 a healthy one and 4 a sleeping one; other values are faults.
struct UniviewDiskInfo {
  int32_t ID = -1;
  int32_t RemainCapacity = -1;
  int32_t TotalCapacity = -1;
  std::string Manufacturer;
  int32_t Status = -1;
  int32_t Property = -1;
  int32_t FormatProgress = -1;
  int32_t GroupID = -1;
  int32_t Temperature = -1;
};

struct UniviewNetDiskInfo : UniviewDiskInfo {
  std::string IPAddress;
  std::string Path;
  int32_t UsageType = -1;
  int32_t ProtocolType = -1;
};

template <typename Record>
struct UniviewDiskGroup {
  int32_t count = 0;
  std::vector<Record> disks;
};

struct UniviewStorageInfo {
  UniviewDiskGroup<UniviewDiskInfo> localHdds;  // "LocalHDDList" ("LocalHDDs" on older ones)
  UniviewDiskGroup<UniviewDiskInfo> sds;        // "SDList"
  UniviewDiskGroup<UniviewDiskInfo> arrays;     // "ArrayList"
  UniviewDiskGroup<UniviewDiskInfo> cabinet1;   // "ExtendCabinet1HDDList"
  UniviewDiskGroup<UniviewDiskInfo> cabinet2;   // "ExtendCabinet2HDDList"
  UniviewDiskGroup<UniviewNetDiskInfo> nas;     // "NASList"
  UniviewDiskGroup<UniviewNetDiskInfo> esata;   // "eSATAList"
};

struct UniviewRelatedObject {
  int32_t ObjectType = -1;
  int32_t ObjectID = -1;
};

struct UniviewAlarmInfo {
  std::string Reference;
  std::string AlarmType;
  int32_t TimeStamp = 0;
  int32_t AlarmSrcID = -1;  // 1-based channel or disk number
  int32_t AlarmSrcType = -1;
  std::string DeviceID;
  std::string RelatedID;
  int32_t ObjectNum = 0;
  std::vector<UniviewRelatedObject> Objects;
};

struct UniviewAlarmReport {
  int32_t AlarmKind = -1;
  int32_t TimeStamp = 0;
  int32_t Reserved = -1;
  int32_t Channel = -1;  // 0-based; -1 when the push names none
  std::string Text;      // always empty
  const UniviewAlarmInfo* Detail = nullptr;
};
