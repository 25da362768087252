// Pushed alarms as recorders and cameras of the family send them.
#include "bridge/recorders/lapi_alarms.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The later checks depend on three details here: AlarmSrcID 3 must become channel 2, ObjectNum
// says 2 while the list has three elements, and the last element has no ObjectID.
constexpr const char* kRecorderPush =
    R"({"Reference":"/LAPI/V1.0/System/Event/Notification/Subscribers/0","Seq":12,)"
    R"("AlarmInfo":{"AlarmType":"MotionAlarmOn","TimeStamp":1718000000,"AlarmSrcID":3,)"
    R"("AlarmSrcType":1,"DeviceID":"210235C3EF3204000123","RelatedID":"r-7"},)"
    R"("RelatedObjects":{"ObjectNum":2,"ObjectList":[{"ObjectType":1,"ObjectID":11},)"
    R"({"ObjectType":2,"ObjectID":12},{"ObjectType":3}]}})";

// Percent-encodes a push the way a form body carries it. ASCII letters, digits, '/' and '.' stay
// as they are; other bytes, including braces, quotes, colons and commas, become '%' and two
// uppercase hex digits.
std::string UrlEncoded(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a plain char may be negative for bytes from 0x80 up, and the shift
  // below would then give a negative index into the digit table.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first, then low half: '{' is 0x7B, so hex[7] and hex[11] give "%7B".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The kind numbers have gaps, so a kind can't be worked out from a row's position. Names must
// match whole and in exact case: a lowercase name, a trailing space or a shortened name gives -1,
// the same as an empty one.
TEST(LapiAlarms, EveryAlarmTypeOfTheTableAndNothingElse) {
  struct Case {
    const char* type;
    int32_t kind;
  } cases[] = {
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
      {"motionalarmon", -1},
      {"MotionAlarmOn ", -1},
      {"MotionAlarm", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(lapi::MapAlarmType(c.type), c.kind) << c.type;
}

TEST(LapiAlarms, RecorderPushFillsTheDetailAndTheReport) {
  UniviewAlarmInfo info;
  UniviewAlarmReport report;
  ASSERT_TRUE(lapi::ParseAlarm(kRecorderPush, 16, info, report));
  EXPECT_EQ(info.Reference, "/LAPI/V1.0/System/Event/Notification/Subscribers/0");
  EXPECT_EQ(info.AlarmType, "MotionAlarmOn");
  EXPECT_EQ(info.TimeStamp, 1718000000);
  EXPECT_EQ(info.AlarmSrcID, 3);
  EXPECT_EQ(info.AlarmSrcType, 1);
  EXPECT_EQ(info.DeviceID, "210235C3EF3204000123");
  EXPECT_EQ(info.RelatedID, "r-7");
  EXPECT_EQ(info.ObjectNum, 2);
  ASSERT_EQ(info.Objects.size(), 3u);  // every element, whatever ObjectNum says
  EXPECT_EQ(info.Objects[1].ObjectType, 2);
  EXPECT_EQ(info.Objects[1].ObjectID, 12);
  // The third element names no ObjectID, which leaves -1 rather than 0, so a missing id can be
  // told from a real one.
  EXPECT_EQ(info.Objects[2].ObjectID, -1);
  EXPECT_EQ(report.AlarmKind, 7);
  EXPECT_EQ(report.TimeStamp, 1718000000);
  EXPECT_EQ(report.Reserved, -1);
  // Sources count from 1 and channels from 0, so AlarmSrcID 3 is channel 2.
  EXPECT_EQ(report.Channel, 2);
  EXPECT_EQ(report.Text, "");
  // The report points at the caller's info and holds no copy, so info has to outlive any use of
  // Detail.
  EXPECT_EQ(report.Detail, &info);
}

// A numeric AlarmSrcID n of 1 or more gives channel n - 1. With no AlarmSrcID, the channel is 0 if
// the recorder has exactly one channel; with 4 channels, or 0 while the count is unknown, it is -1
// because the source is ambiguous.
TEST(LapiAlarms, BodyFormsAndChannelRules) {
  const std::string push = kRecorderPush;
  // Builds a push without AlarmSrcID. The stamp is pasted in as raw JSON, so the caller decides
  // between a number and a quoted text.
  auto ipc = [](const char* stamp) {
    return std::string(R"({"AlarmInfo":{"AlarmType":"VideoLossAlarmOn","TimeStamp":)") + stamp +
           R"(,"AlarmSeq":4}})";
  };
  struct Case {
    const char* name;
    std::string body;
    int32_t channelCount;
    bool reported;
    int32_t kind, channel, timeStamp;
  } cases[] = {
      {"bare JSON", push, 16, true, 7, 2, 1718000000},
      {"form field", "Json=" + push, 16, true, 7, 2, 1718000000},
      {"form field, URL-encoded", "Json=" + UrlEncoded(push), 16, true, 7, 2, 1718000000},
      {"bare, URL-encoded", UrlEncoded(push), 16, true, 7, 2, 1718000000},
      {"form field, line break first", "\r\nJson=" + push, 16, true, 7, 2, 1718000000},
      {"camera push on a one-channel recorder", ipc("1718000001"), 1, true, 10, 0, 1718000001},
      {"camera push with a text time", ipc(R"("1718000002")"), 1, true, 10, 0, 1718000002},
      {"camera push, time text not a number", ipc(R"("2024-06-10")"), 1, true, 10, 0, 0},
      {"camera push on a recorder of many channels", ipc("5"), 4, true, 10, -1, 5},
      {"camera push before channels are known", ipc("5"), 0, true, 10, -1, 5},
      {"source 1", R"({"AlarmInfo":{"AlarmType":"DiskOffline","AlarmSrcID":1}})", 1, true, 15, 0, 0},
      {"source 0 named", R"({"AlarmInfo":{"AlarmType":"MotionAlarmOff","AlarmSrcID":0}})", 1, true, 8, 0, 0},
      {"source as text", R"({"AlarmInfo":{"AlarmType":"MotionAlarmOff","AlarmSrcID":"2"}})", 4, true, 8, -1, 0},
      {"trailing comma, cut short", R"(Json={"AlarmInfo":{"AlarmType":"EnterArea","AlarmSrcID":2,},)", 4, true, 2, 1, 0},
      {"unknown type", R"({"AlarmInfo":{"AlarmType":"AudioAlarm","AlarmSrcID":2}})", 4, false, -1, -1, 0},
      {"AlarmInfo not an object", R"({"AlarmInfo":"MotionAlarmOn"})", 1, false, -1, -1, 0},
      {"no JSON", "Json=hello", 1, false, -1, -1, 0},
      {"empty", "", 1, false, -1, -1, 0},
  };
  for (const Case& c : cases) {
    UniviewAlarmInfo info;
    UniviewAlarmReport report;
    EXPECT_EQ(lapi::ParseAlarm(c.body, c.channelCount, info, report), c.reported) << c.name;
    // Kind and channel are checked for refused bodies too: both must still read -1 there, so a
    // caller can't mistake a refused push for channel 0.
    EXPECT_EQ(report.AlarmKind, c.kind) << c.name;
    EXPECT_EQ(report.Channel, c.channel) << c.name;
    // The time is compared for reported alarms alone; the 0 in the refused rows is a filler.
    if (c.reported) {
      EXPECT_EQ(report.TimeStamp, c.timeStamp) << c.name;
    }
  }
}

// ObjectNum works as a switch, not as a length. Zero drops the list even if it has elements, while
// 1 keeps both elements of a two-element list. A count sent as text reads as 0, so its list is
// dropped too. None of these forms makes the alarm itself fail.
TEST(LapiAlarms, RelatedObjectsFollowObjectNum) {
  struct Case {
    const char* related;
    int32_t objectNum;
    size_t objects;
  } cases[] = {
      {R"({"ObjectNum":0,"ObjectList":[{"ObjectType":1,"ObjectID":1}]})", 0, 0},
      {R"({"ObjectNum":1,"ObjectList":[{"ObjectType":1,"ObjectID":1},{"ObjectType":1}]})", 1, 2},
      {R"({"ObjectNum":"1","ObjectList":[{"ObjectType":1}]})", 0, 0},
      {R"({"ObjectNum":1,"ObjectList":{"ObjectType":1}})", 1, 0},
      {R"({"ObjectNum":1})", 1, 0},
      {R"([1,2])", 0, 0},
  };
  for (const Case& c : cases) {
    std::string body = std::string(R"({"AlarmInfo":{"AlarmType":"EnterArea","AlarmSrcID":1},"RelatedObjects":)") +
                       c.related + "}";
    UniviewAlarmInfo info;
    UniviewAlarmReport report;
    ASSERT_TRUE(lapi::ParseAlarm(body, 4, info, report)) << c.related;
    EXPECT_EQ(info.ObjectNum, c.objectNum) << c.related;
    EXPECT_EQ(info.Objects.size(), c.objects) << c.related;
  }
}

}  // namespace
