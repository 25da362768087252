/*
 * Turns LAPI answer texts into records, and builds the paths and bodies of subscription requests.
 * Answers go through ReadEnvelope first; the document parsers then check path and code before they
 * copy members out of "Data" with the type-checked lookups, so a member of the wrong type costs
 * one field and not the whole document. Nothing is kept between calls.
 */
#include "bridge/recorders/lapi_documents.h"

#include <cstdio>

#include "bridge/recorders/lapi_members.h"
#include "bridge/recorders/lenient_json.h"

namespace lapi {
namespace {

// The elements of an array member, at most kMaxListElements; null when it is not an array.
const Json::Value* ArrayMember(const Json::Value& object, const char* name) {
  const Json::Value* value = Member(object, name);
  return value && value->isArray() ? value : nullptr;
}

// Adds one record per element, even for an element that is no object: its lookups all miss, the
// record holds defaults, and positions still match the document. The result is the size of `out`,
// so `out` must come in empty.
template <typename Record, typename Fill>
int32_t ReadList(const Json::Value& array, std::vector<Record>& out, Fill fill) {
  Json::ArrayIndex n = array.size();
  // The count follows the cut: an array of 3000 elements gives 1024 records and returns 1024.
  if (n > kMaxListElements) n = static_cast<Json::ArrayIndex>(kMaxListElements);
  out.reserve(n);
  for (Json::ArrayIndex i = 0; i < n; ++i) {
    Record record;
    fill(array[i], record);
    out.push_back(std::move(record));
  }
  return static_cast<int32_t>(out.size());
}

void FillChannel(const Json::Value& element, UniviewChannelInfo& c) {
  c.ID = IntMember(element, "ID");
  c.Name = TextMember(element, "Name");
  c.Status = IntMember(element, "Status");
  c.IsPoePort = IntMember(element, "IsPoePort");
  c.PoEStatus = IntMember(element, "PoEStatus");
  c.StreamNums = IntMember(element, "StreamNums");
  c.DeviceType = IntMember(element, "DeviceType");
  c.AccessProtocol = IntMember(element, "AccessProtocol");
  c.OffReason = IntMember(element, "OffReason");
  c.RemoteIndex = IntMember(element, "RemoteIndex");
  c.Manufacturer = TextMember(element, "Manufacturer");
  c.DeviceModel = TextMember(element, "DeviceModel");
  c.GBID = TextMember(element, "GBID");
  c.AddType = IntMember(element, "AddType");
  c.AllowDistribution = IntMember(element, "AllowDistribution");
  // Without "AddressInfo" this is an empty object, so the lookups below need no check and give -1
  // or empty text.
  const Json::Value& address = ObjectMember(element, "AddressInfo");
  c.AddressType = IntMember(address, "AddressType");
  c.Address = TextMember(address, "Address");
  c.Port = IntMember(address, "Port");
  c.AccessAddress = TextMember(address, "AccessAddress");
  c.MAC = TextMember(address, "MAC");
  c.DDNSAddress = TextMember(address, "DDNSAddress");
}

void FillDisk(const Json::Value& element, UniviewDiskInfo& d) {
  d.ID = IntMember(element, "ID");
  d.RemainCapacity = IntMember(element, "RemainCapacity");
  d.TotalCapacity = IntMember(element, "TotalCapacity");
  d.Manufacturer = TextMember(element, "Manufacturer");
  d.Status = IntMember(element, "Status");
  d.Property = IntMember(element, "Property");
  d.FormatProgress = IntMember(element, "FormatProgress");
  d.GroupID = IntMember(element, "GroupID");
  d.Temperature = IntMember(element, "Temperature");
}

void FillNetDisk(const Json::Value& element, UniviewNetDiskInfo& d) {
  // Fills the base part of the record; the members below exist only for network disks.
  FillDisk(element, d);
  d.IPAddress = TextMember(element, "IPAddress");
  d.Path = TextMember(element, "Path");
  d.UsageType = IntMember(element, "UsageType");
  d.ProtocolType = IntMember(element, "ProtocolType");
}

// A list that is absent or no array leaves the group empty with count 0 and does not fail the
// document, so a recorder may leave out groups.
template <typename Record, typename Fill>
void ReadGroup(const Json::Value& data, const char* name, UniviewDiskGroup<Record>& group,
               Fill fill) {
  group.count = 0;
  group.disks.clear();
  if (const Json::Value* list = ArrayMember(data, name)) group.count = ReadList(*list, group.disks, fill);
}

// The answer's "Data" when it is accepted for `path`.
bool AcceptedData(std::string_view text, std::string_view path, Envelope& envelope) {
  return ReadEnvelope(text, envelope) && Accepted(envelope, path);
}

}  // namespace

// Succeeds as soon as "Response" exists, whatever its type: with "Response": 5 the lookups below
// miss and leave an empty URL, no code and no data. On false `out` keeps its former content.
bool ReadEnvelope(std::string_view text, Envelope& out) {
  Json::Value root;
  if (!recorders::ParseLenientJson(text, root)) return false;
  const Json::Value* response = Member(root, "Response");
  if (!response) return false;
  out = Envelope{};
  out.responseUrl = TextMember(*response, "ResponseURL");
  const Json::Value* code = Member(*response, "ResponseCode");
  // A code sent as the text "0" stays unset, and an unset code never equals kResponseSucceeded, so
  // such an answer is not accepted.
  if (code && code->isInt()) out.responseCode = code->asInt();
  const Json::Value* data = Member(*response, "Data");
  out.hasData = data != nullptr;
  // Recorders write "Data": "null" or {} when there is nothing to say.
  if (data && data->isObject()) out.data = *data;
  return true;
}

// The path must match to the last character; a trailing slash is enough to refuse the answer.
bool Accepted(const Envelope& envelope, std::string_view path) {
  return envelope.responseUrl == path && envelope.responseCode == kResponseSucceeded;
}

// Empty both for unreadable text and for an envelope without an integer code; a caller can't tell
// the two apart.
std::optional<int32_t> ResponseCodeOf(std::string_view text) {
  Envelope envelope;
  if (!ReadEnvelope(text, envelope)) return std::nullopt;
  return envelope.responseCode;
}

// Presence of "Data" is not checked: an accepted answer without it still returns true, with
// numbers at -1, texts empty and the build date 0.
bool ParseDeviceInfoAnswer(std::string_view text, UniviewDeviceInfo& out) {
  out = UniviewDeviceInfo{};
  Envelope envelope;
  if (!AcceptedData(text, kDeviceInfoPath, envelope)) return false;
  const Json::Value& data = envelope.data;
  out.ID = IntMember(data, "ID");
  out.DeviceType = IntMember(data, "DeviceType");
  out.DeviceCode = IntMember(data, "DeviceCode");
  out.DeviceName = TextMember(data, "DeviceName");
  out.DeviceModel = TextMember(data, "DeviceModel");
  out.SerialNumber = TextMember(data, "SerialNumber");
  out.FirmwareVersion = TextMember(data, "FirmwareVersion");
  out.HardwareID = TextMember(data, "HardwareID");
  out.UbootVersion = TextMember(data, "UbootVersion");
  out.Manufacturer = TextMember(data, "Manufacturer");
  const Json::Value* build = Member(data, "BuildDate");
  // Zeros mark a missing date, while -1 marks a missing part of one: {"Year":2021} alone gives
  // 2021, -1, -1.
  if (!build || !build->isObject()) {
    out.BuildYear = out.BuildMonth = out.BuildDay = 0;
    return true;
  }
  out.BuildYear = IntMember(*build, "Year");
  out.BuildMonth = IntMember(*build, "Month");
  out.BuildDay = IntMember(*build, "Day");
  out.BuildHour = TextMember(*build, "Hour");
  out.BuildMinute = TextMember(*build, "Minute");
  return true;
}

bool ParseChannelsAnswer(std::string_view text, UniviewChannelList& out) {
  out = UniviewChannelList{};
  Envelope envelope;
  if (!AcceptedData(text, kChannelsPath, envelope)) return false;
  const Json::Value* list = ArrayMember(envelope.data, "DetailInfos");
  // An empty array is a valid answer with count 0; a missing one is a failure, so "no channels" is
  // not confused with "not told".
  if (!list) return false;
  out.count = ReadList(*list, out.channels, FillChannel);
  return true;
}

bool ParseStorageAnswer(std::string_view text, StorageLayout layout, UniviewStorageInfo& out) {
  out = UniviewStorageInfo{};
  Envelope envelope;
  // The layout picks both the expected path and the name of the local disk list, so it must be the
  // one the request was made for; otherwise the path check refuses the answer.
  bool old = layout == StorageLayout::kContainers;
  if (!AcceptedData(text, old ? kOldStoragePath : kStoragePath, envelope)) return false;
  const Json::Value& data = envelope.data;
  ReadGroup(data, old ? "LocalHDDs" : "LocalHDDList", out.localHdds, FillDisk);
  ReadGroup(data, "SDList", out.sds, FillDisk);
  ReadGroup(data, "ArrayList", out.arrays, FillDisk);
  ReadGroup(data, "ExtendCabinet1HDDList", out.cabinet1, FillDisk);
  ReadGroup(data, "ExtendCabinet2HDDList", out.cabinet2, FillDisk);
  ReadGroup(data, "NASList", out.nas, FillNetDisk);
  ReadGroup(data, "eSATAList", out.esata, FillNetDisk);
  return true;
}

// Id 7 gives "/LAPI/V1.0/System/Event/Subscription/7".
std::string SubscriptionReference(int32_t id) {
  std::string reference(kSubscriptionPath);
  reference += '/';
  reference += std::to_string(id);
  return reference;
}

std::string SubscriptionBody(std::string_view localAddress, int32_t listenerPort,
                             int32_t durationSeconds, int32_t type) {
  // The local address is dotted IPv4 text or empty: nothing in it needs escaping.
  char body[256];
  // The precision is needed because a string_view has no terminator. An address of 64 characters
  // or more is sent as empty text, not cut. At worst 78 fixed characters, 63 of address, three
  // 11-character integers and the mode digit make 175, which fits the buffer.
  std::snprintf(body, sizeof(body),
                R"({"AddressType":0,"IPAddress":"%.*s","Port":%d,"Duration":%d,"Type":%d, )"
                R"("ImagePushMode":%d})",
                static_cast<int>(localAddress.size() < 64 ? localAddress.size() : 0),
                localAddress.data(), listenerPort, durationSeconds, type, 1);
  return body;
}

std::string RenewalBody(int32_t durationSeconds) {
  return R"({"Duration":)" + std::to_string(durationSeconds) + "}";
}

// The answer keeps its defaults until every check has passed, so an id or reference is set only
// together with `accepted`.
SubscriptionAnswer ParseSubscriptionAnswer(std::string_view text) {
  SubscriptionAnswer answer;
  Envelope envelope;
  if (!ReadEnvelope(text, envelope) || !envelope.hasData) return answer;
  if (envelope.responseCode != kResponseSucceeded) return answer;
  int32_t id = IntMember(envelope.data, "ID");
  // Without an id the subscription can be neither renewed nor ended.
  if (id < 0) return answer;
  std::string reference = SubscriptionReference(id);
  // For id 7 both the bare subscription path and that path with "/7" pass; "/8" is refused, since
  // URL and "Data" would name different subscriptions.
  if (envelope.responseUrl != kSubscriptionPath && envelope.responseUrl != reference) return answer;
  answer.accepted = true;
  answer.id = id;
  answer.reference = std::move(reference);
  return answer;
}

// Stricter than the first answer: the bare subscription path is refused here. "Data" may be of any
// type, so "Data": "null" passes.
bool ParseRenewalAnswer(std::string_view text, std::string_view reference) {
  Envelope envelope;
  return ReadEnvelope(text, envelope) && envelope.hasData && Accepted(envelope, reference);
}

}  // namespace lapi
