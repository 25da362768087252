/*
 * Feeds literal JSON replies to the four parsers that turn a recorder's device, channel, alarm and
 * disk answers into plain structs, then checks the fields. A parser returns false when the text is
 * not JSON or the container it needs is missing or of the wrong type. A bad member inside that
 * container does not fail the call: it leaves an empty string, a zero or a cleared has-flag.
 * Several tests pass the same output object to consecutive calls, so their later checks also show
 * that nothing from an earlier reply survives.
 */
#include "bridge/recorders/raysharp_documents.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace recorders;

TEST(RaysharpDocuments, DeviceInfoAsRecordersWriteIt) {
  RaysharpDeviceInfo info;
  // dev_type holds 2^64-1, which no signed 64-bit integer can take, and extra is a member the
  // struct has no field for. Neither may make the reply fail.
  ASSERT_TRUE(ParseRaysharpDeviceInfo(
      R"({"result":"success","data":{"device_type":"N8S16-P","mac_addr":"00:23:63:6A:1B:2C",
          "channel_num":16,"sys_channel_num":8,"dev_type":18446744073709551615,"extra":[1,2]}})",
      info));
  EXPECT_EQ(info.channelNum, 16);
  EXPECT_EQ(info.sysChannelNum, 8);
  EXPECT_EQ(info.deviceType, "N8S16-P");
  EXPECT_EQ(info.macAddr, "00:23:63:6A:1B:2C");

  // Wrong member types count as absent.
  ASSERT_TRUE(ParseRaysharpDeviceInfo(
      R"({"data":{"device_type":7,"mac_addr":null,"channel_num":"16","sys_channel_num":[]}})", info));
  // The string "16" is not converted to a number, and the 16 left by the first parse must be gone
  // too.
  EXPECT_EQ(info.channelNum, 0);
  EXPECT_EQ(info.sysChannelNum, 0);
  EXPECT_EQ(info.deviceType, "");

  // Here data itself is absent or not an object, which fails the call, unlike the mistyped members
  // inside it above.
  for (const char* bad : {"", "not json", R"({"data":[]})", R"({"result":"success"})", "[[[["}) {
    EXPECT_FALSE(ParseRaysharpDeviceInfo(bad, info)) << bad;
  }
}

TEST(RaysharpDocuments, ChannelListTakesAtMostSixtyFourItems) {
  std::string items;
  // Odd numbers get videoloss true, so index 0 (CH1) is true and index 1 (CH2) is false. Items 65
  // to 80 are dropped without failing the call, and the first 64 keep their order.
  for (int i = 1; i <= 80; ++i) {
    if (i > 1) items += ",";
    items += R"({"channel":"CH)" + std::to_string(i) +
             R"(","channel_name":"n","videoloss":)" + (i % 2 ? "true" : "false") +
             R"(,"connect_status":"Online","stream_type":"MainStream"})";
  }
  std::vector<RaysharpChannelItem> list;
  ASSERT_TRUE(ParseRaysharpChannelList(
      R"({"result":"success","data":{"channel_param":{"items":[)" + items + "]}}}", list));
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list[0].channel, "CH1");
  EXPECT_TRUE(list[0].videoloss);
  EXPECT_FALSE(list[1].videoloss);
  EXPECT_EQ(list[63].channel, "CH64");
  EXPECT_EQ(list[63].connectStatus, "Online");

  ASSERT_TRUE(ParseRaysharpChannelList(
      R"({"data":{"channel_param":{"items":[{"channel":5,"videoloss":1,"connect_status":{}}, 3]}}})",
      list));
  // The bare 3 is no object but still takes an entry, so indexes keep matching positions in the
  // reply. The number 1 counts as true for videoloss, while the number 5 is not turned into a
  // channel name.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].channel, "");
  EXPECT_TRUE(list[0].videoloss);
  EXPECT_EQ(list[0].connectStatus, "");
  EXPECT_FALSE(ParseRaysharpChannelList(R"({"data":{"channel_param":{"items":{}}}})", list));
}

TEST(RaysharpDocuments, AlarmElementsKeepWhichMembersWerePresent) {
  std::vector<RaysharpChannelAlarm> alarms;
  ASSERT_TRUE(ParseRaysharpAlarms(
      R"({"result":"success","data":{"reader_id":3001,"alarm_list":[{"channel_alarm":[
          {"channel":"CH1","time":"2024-01-01 00:00:00","videoloss":false,"motion_alarm":true,
           "camera_connect_status":{"connect_status":"Online","reason":""}},
          {"channel":"CH2","int_alarm":{"int_subtype":"Video_Tamper","alarm_val":true}},
          {"channel":"CH3"}]},{"channel_alarm":[{"channel":"CH9"}]}]}})",
      alarms));
  // The reply carries four channel elements, but CH9 sits in the second alarm_list entry and just
  // the first entry is read.
  ASSERT_EQ(alarms.size(), 3u);
  EXPECT_TRUE(alarms[0].hasMotion && alarms[0].motion);
  // The flag separates a reported false from no report at all; the value alone would look the same
  // in both cases.
  EXPECT_TRUE(alarms[0].hasVideoloss && !alarms[0].videoloss);
  EXPECT_TRUE(alarms[0].hasConnectStatus);
  EXPECT_EQ(alarms[0].connectStatus, "Online");
  EXPECT_FALSE(alarms[1].hasMotion || alarms[1].hasVideoloss || alarms[1].hasConnectStatus);
  EXPECT_TRUE(alarms[1].hasIntSubtype && alarms[1].intAlarmVal);
  EXPECT_EQ(alarms[1].intSubtype, "Video_Tamper");
  EXPECT_FALSE(alarms[2].hasIntSubtype);

  // Without a channel_alarm array in the first alarm_list entry there is nothing to read, and the
  // result is false rather than an empty success.
  for (const char* without : {R"({"data":{"alarm_list":[]}})", R"({"data":{"alarm_list":[{}]}})",
                              R"({"data":{"reader_id":1}})", R"({"data":{"alarm_list":[{"channel_alarm":{}}]}})"}) {
    EXPECT_FALSE(ParseRaysharpAlarms(without, alarms)) << without;
  }
}

// A member of the wrong type is a member that is not there: it neither counts as present nor
// carries a value.
TEST(RaysharpDocuments, MistypedAlarmMembersAreMissing) {
  struct Case {
    const char* element;
    bool videoloss, motion, connect, subtype;  // which members count as present
  };
  // Presence follows the type, not the value: false and the number 1 count for a boolean, and an
  // empty camera_connect_status object counts without any text in it. For int_alarm the subtype
  // string decides; alarm_val can neither replace it nor is it required.
  const Case cases[] = {
      {R"({"channel":"CH1","videoloss":"yes"})", false, false, false, false},
      {R"({"channel":"CH1","videoloss":1})", true, false, false, false},
      {R"({"channel":"CH1","motion_alarm":null})", false, false, false, false},
      {R"({"channel":"CH1","motion_alarm":[true]})", false, false, false, false},
      {R"({"channel":"CH1","motion_alarm":false})", false, true, false, false},
      {R"({"channel":"CH1","camera_connect_status":"Online"})", false, false, false, false},
      {R"({"channel":"CH1","camera_connect_status":{}})", false, false, true, false},
      {R"({"channel":"CH1","int_alarm":{"int_subtype":7,"alarm_val":true}})", false, false, false, false},
      {R"({"channel":"CH1","int_alarm":"Video_Tamper"})", false, false, false, false},
      {R"({"channel":"CH1","int_alarm":{"int_subtype":"Video_Tamper"}})", false, false, false, true},
  };
  for (const Case& c : cases) {
    std::vector<RaysharpChannelAlarm> alarms;
    ASSERT_TRUE(ParseRaysharpAlarms(
        std::string(R"({"data":{"alarm_list":[{"channel_alarm":[)") + c.element + "]}]}}", alarms))
        << c.element;
    // The element stays in the list even when none of its members is usable.
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0].hasVideoloss, c.videoloss) << c.element;
    EXPECT_EQ(alarms[0].hasMotion, c.motion) << c.element;
    EXPECT_EQ(alarms[0].hasConnectStatus, c.connect) << c.element;
    EXPECT_EQ(alarms[0].hasIntSubtype, c.subtype) << c.element;
  }
}

TEST(RaysharpDocuments, DisksWithMissingOrOddMembers) {
  std::vector<RaysharpDisk> disks;
  ASSERT_TRUE(ParseRaysharpDisks(
      R"({"result":"success","data":{"disk_info":[
          {"id":1,"serial_no":"ZDH1A2B3","model":"ST4000VX007-2DT166      ","total_size":1000000,
           "free_size":3815,"status":"Normal","smart_status":"Good"},
          {"id":2,"serial_no":"WD-1","status":"NoHdd"},
          {"id":"x","total_size":-5,"free_size":1.5}]}})",
      disks));
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_TRUE(disks[0].hasTotalSize);
  EXPECT_EQ(disks[0].totalSizeMiB, 1000000u);
  // The padding spaces arrive untrimmed, so code that compares or shows the model has to deal with
  // them.
  EXPECT_EQ(disks[0].model, "ST4000VX007-2DT166      ");
  EXPECT_EQ(disks[0].status, "Normal");
  EXPECT_FALSE(disks[1].hasTotalSize);
  EXPECT_EQ(disks[1].serial, "WD-1");
  // A negative size is no size; a fractional one is cut to whole MiB.
  EXPECT_FALSE(disks[2].hasTotalSize);
  EXPECT_EQ(disks[2].totalSizeMiB, 0u);
  EXPECT_TRUE(disks[2].hasFreeSize);
  EXPECT_EQ(disks[2].freeSizeMiB, 1u);
  EXPECT_EQ(disks[2].id, 0);

  ASSERT_TRUE(ParseRaysharpDisks(
      R"({"data":{"disk_info":[{"total_size":"big","free_size":null},{"total_size":2.5e3}]}})", disks));
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_FALSE(disks[0].hasTotalSize || disks[0].hasFreeSize);
  EXPECT_TRUE(disks[1].hasTotalSize);
  // 2.5e3 is written as a floating-point number but is a whole 2500, so exponent notation is
  // accepted as a size.
  EXPECT_EQ(disks[1].totalSizeMiB, 2500u);

  // An empty disk_info array is a valid answer that clears the list, whereas a missing one fails,
  // so a caller can tell no disks from an unusable reply.
  ASSERT_TRUE(ParseRaysharpDisks(R"({"data":{"disk_info":[]}})", disks));
  EXPECT_TRUE(disks.empty());
  EXPECT_FALSE(ParseRaysharpDisks(R"({"data":{}})", disks));
}

}  // namespace
