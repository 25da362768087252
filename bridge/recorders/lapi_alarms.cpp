/*
 * Turns the body of an alarm push into a UniviewAlarmInfo with the fields as sent and a
 * UniviewAlarmReport with the mapped kind and channel. ParseAlarm first gets the JSON out of the
 * body, plain or form-encoded, then copies the members, and last maps the type and the source. The
 * report points back at the info, so the two belong together.
 */
#include "bridge/recorders/lapi_alarms.h"

#include <json/value.h>

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "bridge/recorders/lapi_members.h"
#include "bridge/recorders/lenient_json.h"

namespace lapi {
namespace {

// The size must match the number of entries. With fewer, the remaining slots would hold an empty
// text and kind 0, and an empty alarm type would be taken for kind 0. No entry may use -1, which
// stands for "not found".
constexpr std::array<std::pair<std::string_view, int32_t>, 23> kAlarmKinds{{
    {"MotionAlarmOn", 7},
    {"MotionAlarmOff", 8},
    {"VideoLossAlarmOn", 10},
    {"VideoLossAlarmOff", 11},
    {"MaskImageAlarmOn", 12},
    {"MaskImageAlarmOff", 13},
    {"DiskOnline", 14},
    {"DiskOffline", 15},
    {"DiskAbnormal", 16},
    {"StorageFailure", 17},
    {"StorageFailureCleared", 18},
    {"RunningOutOfRecordingSpace", 19},
    {"RecordingSpaceUsedUp", 20},
    {"RunningOutOfImageSpace", 21},
    {"ImageSpaceUsedUp", 22},
    {"IPCOnline", 31},
    {"IPCOffline", 32},
    {"LineDetectorCrossed", 0},
    {"FieldDetectorObjectsInside", 1},
    {"EnterArea", 2},
    {"LeaveArea", 3},
    {"ObjectIsRecognized", 4},
    {"SmartMotionDetection", 9},
}};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "%XX" escapes and '+' for a blank. A '%' without two hex digits stays.
std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // "%4A" gives 4 * 16 + 10 = 74, the letter J. The index then skips the two digits, and the
      // loop's own step passes the '%'.
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is lowered, so the prefix must be given in lower case.
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// The push's JSON: bare, or after "Json=", in either case perhaps URL-encoded.
bool ParsePushBody(std::string_view body, Json::Value& root) {
  while (!body.empty() && (body.front() == ' ' || body.front() == '\r' || body.front() == '\n' ||
                           body.front() == '\t')) {
    body.remove_prefix(1);
  }
  if (StartsWithNoCase(body, "json=")) body.remove_prefix(5);
  // The body is tried as it stands first, so a '+' or "%41" inside readable JSON stays unchanged.
  // Decoding is only the second attempt, and without either character it could change nothing.
  if (recorders::ParseLenientJson(body, root)) return true;
  if (body.find_first_of("%+") == std::string_view::npos) return false;
  return recorders::ParseLenientJson(FormDecode(body), root);
}

// An integer, or a decimal string within the signed 32-bit range; `fallback` otherwise.
int32_t IntOrDecimalText(const Json::Value& object, const char* name, int32_t fallback) {
  const Json::Value* value = Member(object, name);
  if (!value) return fallback;
  if (value->isInt()) return value->asInt();
  if (!value->isString()) return fallback;
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!value->getString(&begin, &end) || begin == end) return fallback;
  int32_t parsed = 0;
  auto [ptr, error] = std::from_chars(begin, end, parsed);
  // The whole string must be the number: "12x" gives the fallback, and so does "2147483648", which
  // is one past the range.
  return error == std::errc() && ptr == end ? parsed : fallback;
}

}  // namespace

int32_t MapAlarmType(std::string_view alarmType) {
  for (const auto& [text, kind] : kAlarmKinds) {
    if (text == alarmType) return kind;
  }
  return -1;
}

bool ParseAlarm(std::string_view body, int32_t channelCount, UniviewAlarmInfo& info,
                UniviewAlarmReport& report) {
  // Both outputs are cleared first, so nothing from an earlier alarm is left after a failure.
  info = UniviewAlarmInfo{};
  report = UniviewAlarmReport{};
  Json::Value root;
  if (!ParsePushBody(body, root)) return false;

  const Json::Value& alarm = ObjectMember(root, "AlarmInfo");
  info.Reference = TextMember(root, "Reference");
  info.AlarmType = TextMember(alarm, "AlarmType");
  info.TimeStamp = IntOrDecimalText(alarm, "TimeStamp", 0);
  info.AlarmSrcID = IntMember(alarm, "AlarmSrcID");
  info.AlarmSrcType = IntMember(alarm, "AlarmSrcType");
  info.DeviceID = TextMember(alarm, "DeviceID");
  info.RelatedID = TextMember(alarm, "RelatedID");

  const Json::Value* related = Member(root, "RelatedObjects");
  const Json::Value* objectNum = related ? Member(*related, "ObjectNum") : nullptr;
  if (objectNum && objectNum->isInt()) {
    info.ObjectNum = objectNum->asInt();
    const Json::Value* list = Member(*related, "ObjectList");
    // A count of 0 skips the list. Otherwise the list's own size, capped, decides how many objects
    // are copied, so ObjectNum may differ from Objects.size().
    if (info.ObjectNum != 0 && list && list->isArray()) {
      Json::ArrayIndex n = list->size();
      if (n > kMaxListElements) n = static_cast<Json::ArrayIndex>(kMaxListElements);
      for (Json::ArrayIndex i = 0; i < n; ++i) {
        const Json::Value& element = (*list)[i];
        info.Objects.push_back({IntMember(element, "ObjectType"), IntMember(element, "ObjectID")});
      }
    }
  }

  int32_t kind = MapAlarmType(info.AlarmType);
  // An unknown type fails only here: info is already filled, while report is still in its cleared
  // state.
  if (kind == -1) return false;
  report.AlarmKind = kind;
  report.TimeStamp = info.TimeStamp;
  bool sourceNamed = Member(alarm, "AlarmSrcID") != nullptr;
  // Positive source numbers count from 1 and channels from 0, so AlarmSrcID 3 becomes channel 2.
  // If the member is absent and there is a single channel, that channel is meant. A source given
  // as 0 stays 0.
  if (info.AlarmSrcID > 0) {
    report.Channel = info.AlarmSrcID - 1;
  } else if (!sourceNamed && channelCount == 1) {
    report.Channel = 0;
  } else {
    report.Channel = info.AlarmSrcID;
  }
  // This is a pointer to the caller's info, not a copy, so info must outlive the report and any
  // copy of it.
  report.Detail = &info;
  return true;
}

}  // namespace lapi
