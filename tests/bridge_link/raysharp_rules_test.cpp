/*
 * Runs the Raysharp rules on values in memory, with no recorder or network: a channel text to its
 * index, device identity, channel list, alarm elements and disk status. The channel text and the
 * offset of the IP channels give a zero-based index, which picks the slot in ZELDEVICE and the bit
 * in ChannelMasks, where lo holds indexes 0 to 31 and hi those from 32. The rules write into the
 * device, masks and event list the caller passes, so the tests set a state first and compare it
 * afterwards.
 */
#include "bridge/link/raysharp_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using recorders::RaysharpChannelAlarm;
using recorders::RaysharpChannelItem;

// The number in the text counts from one and the index from zero; the offset is added for "IP CH"
// texts: "IP CH3" at offset 8 gives 8 + 3 - 1 = 10. An index must stay below 64, so "IP CH60" at
// offset 8, which would be 67, gives -1.
TEST(RaysharpRules, ChannelIndexFromText) {
  struct Case {
    const char* text;
    uint16_t offset;
    int index;
  } cases[] = {
      {"CH3", 0, 2},     {"CH1", 0, 0},         {"CH64", 0, 63},  {"CH65", 0, -1},
      {"CH0", 0, -1},    {"IP CH3", 8, 10},     {"IP CH3", 0, 2}, {"IP CH60", 8, -1},
      {"", 0, -1},       {"C", 0, -1},          {"CHx", 0, -1},   {"CH100", 0, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RaysharpChannelIndex(c.text, c.offset), c.index) << c.text << " +" << c.offset;
}

TEST(RaysharpRules, DeviceIdentitySetsCountOffsetAndTexts) {
  ZELDEVICE device;
  recorders::RaysharpDeviceInfo info{16, 8, "N8S16-P", "00:23:63:6A:1B:2C"};
  ApplyRaysharpDeviceInfo(info, device);
  EXPECT_EQ(device.wChannelCount, 16);
  EXPECT_EQ(device.wIpChannelOffset, 8);
  EXPECT_STREQ(device.szDeviceType, "N8S16-P");
  EXPECT_STREQ(device.szMac, "00:23:63:6A:1B:2C");

  // The offset is channelNum minus sysChannelNum, taken before the count is capped at 64: 80 - 16
  // = 64. It is 0 when the difference would be negative (16 - 20) or sysChannelNum is not
  // positive. The device is reused from case to case, so the last two rows expect the count of 16
  // that the row before them left.
  struct Case {
    int64_t channelNum, sysChannelNum;
    uint16_t count, offset;
  } cases[] = {{80, 16, 64, 64}, {16, 20, 16, 0}, {16, 0, 16, 0}, {0, 0, 16, 0}, {-3, -9, 16, 0}};
  for (const Case& c : cases) {
    info.channelNum = c.channelNum;
    info.sysChannelNum = c.sysChannelNum;
    ApplyRaysharpDeviceInfo(info, device);
    EXPECT_EQ(device.wChannelCount, c.count) << c.channelNum;
    EXPECT_EQ(device.wIpChannelOffset, c.offset) << c.channelNum << "/" << c.sysChannelNum;
  }
  info.deviceType = std::string(50, 'T');
  ApplyRaysharpDeviceInfo(info, device);
  // The field keeps 31 characters and the terminating null.
  EXPECT_EQ(std::strlen(device.szDeviceType), 31u);
  // A text too long for its field ends at the last whole UTF-8 character.
  info.deviceType = std::string(30, 'T') + "\xC3\xA9";
  // 30 letters and a two-byte character make 32 bytes, one more than fits. A plain cut at 31 would
  // leave the lone byte C3, so the whole character goes and 30 letters stay.
  ApplyRaysharpDeviceInfo(info, device);
  EXPECT_EQ(std::string(device.szDeviceType), std::string(30, 'T'));
}

TEST(RaysharpRules, ChannelListNamesConfiguresAndReportsVideoLoss) {
  ZELDEVICE device;
  device.wIpChannelOffset = 4;
  std::vector<RaysharpChannelItem> items{
      {"CH1", "Gate", false, "Online"},
      {"CH2", "Yard", true, "Online"},
      {"CH3", "Garage", false, "Sleep"},
      {"CH4", "", true, "NotConfigured"},
      {"IP CH1", "Lobby", false, "Online"},
      {"IP CH2", "", true, "Offline"},
      {"IP CH3", "", false, "NotPaired"},
      {"CH99", "Lost", true, "Online"},
      {"CH9", std::string(40, 'n'), false, "online"},
  };
  ChannelMasks lost = ApplyRaysharpChannelList(items, device);
  // Bit 1 is CH2 and bit 5 is IP CH2 (4 + 2 - 1). CH4 and CH99 carry the same true flag but set no
  // bit, the first being not configured and the second having no valid index.
  EXPECT_EQ(lost.lo, (1u << 1) | (1u << 5));
  EXPECT_EQ(lost.hi, 0u);
  // A sleeping or offline camera still counts as configured; "NotConfigured", "NotPaired" and an
  // invalid channel do not. The lower-case "online" of CH9 is accepted as well.
  const uint8_t configured[9] = {1, 1, 1, 0, 1, 1, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(device.byConfigured[i], configured[i]) << i;
  EXPECT_STREQ(device.szChannelName[0], "Gate");
  EXPECT_STREQ(device.szChannelName[3], "CH4");     // no name: the channel text stays
  EXPECT_STREQ(device.szChannelName[4], "Lobby");   // IP CH1 after four recorder channels
  EXPECT_STREQ(device.szChannelName[5], "IP CH2");
  EXPECT_STREQ(device.szChannelName[7], "CH99");    // slot of the item, the index is invalid
  // Channel names are cut at 32 bytes, here from 40.
  EXPECT_EQ(std::string(device.szChannelName[8]), std::string(32, 'n'));
}

// Sets the channel alone. The other fields keep their defaults, and the "nothing to read" case
// relies on these meaning that no value was sent.
RaysharpChannelAlarm Element(const char* channel) {
  RaysharpChannelAlarm e;
  e.channel = channel;
  return e;
}

TEST(RaysharpRules, AlarmElementsMoveTheMasks) {
  struct Case {
    const char* what;
    RaysharpChannelAlarm element;
    ChannelMasks videoLoss, alarm;  // before
    ChannelMasks wantVideoLoss, wantAlarm;
  };
  // The video-loss flag is present but stays false, so a loss that appears in such a case comes
  // from the connection status. A null status stands for an element without one, which leaves the
  // decision to the flag.
  auto motion = [](const char* ch, bool on, const char* status) {
    RaysharpChannelAlarm e = Element(ch);
    e.hasMotion = true;
    e.motion = on;
    e.hasVideoloss = true;
    e.hasConnectStatus = status != nullptr;
    e.connectStatus = status ? status : "";
    return e;
  };
  RaysharpChannelAlarm lossOnly = Element("CH2");
  lossOnly.hasVideoloss = true;
  lossOnly.videoloss = true;
  RaysharpChannelAlarm empty = Element("CH2");
  // CH2 is index 1, hence 0b10; CH40 is index 39, hence bit 39 - 32 = 7 of hi. A known status
  // outranks the video-loss flag: "Offline" sets the bit though the flag is false. "NotConfigured"
  // and "NotPaired" leave both masks as they were, whatever the motion value says.
  std::vector<Case> cases{
      {"motion on, online", motion("CH2", true, "Online"), {0b10, 0}, {0, 0}, {0, 0}, {0b10, 0}},
      {"motion off, lower case", motion("CH2", false, "online"), {0, 0}, {0b10, 0}, {0, 0}, {0, 0}},
      {"offline sets loss", motion("CH2", true, "Offline"), {0, 0}, {0b10, 0}, {0b10, 0}, {0b10, 0}},
      {"sleeping camera is up", motion("CH2", false, "Sleep"), {0b10, 0}, {0b10, 0}, {0, 0}, {0, 0}},
      {"not configured", motion("CH2", true, "NotConfigured"), {0b10, 0}, {0, 0}, {0b10, 0}, {0, 0}},
      {"not paired", motion("CH2", true, "NotPaired"), {0, 0}, {0b10, 0}, {0, 0}, {0b10, 0}},
      {"no status, loss", lossOnly, {0, 0}, {0b10, 0}, {0b10, 0}, {0b10, 0}},
      {"no status, no loss", motion("CH2", true, nullptr), {0b10, 0}, {0, 0}, {0, 0}, {0b10, 0}},
      {"nothing to read", empty, {0b10, 0}, {0b10, 0}, {0b10, 0}, {0b10, 0}},
      {"invalid channel", motion("CH0", true, "Online"), {0, 0}, {0, 0}, {0, 0}, {0, 0}},
      {"channel 40", motion("CH40", true, "Online"), {0, 1u << 7}, {0, 0}, {0, 0}, {0, 1u << 7}},
  };
  for (Case& c : cases) {
    std::vector<uint32_t> tampered;
    // The masks are changed in place, which is why the loop takes each case by non-const
    // reference.
    ApplyRaysharpAlarms(std::span(&c.element, 1), 0, c.videoLoss, c.alarm, tampered);
    EXPECT_EQ(c.videoLoss, c.wantVideoLoss) << c.what;
    EXPECT_EQ(c.alarm, c.wantAlarm) << c.what;
    EXPECT_TRUE(tampered.empty()) << c.what;
  }
}

TEST(RaysharpRules, TamperOnlyElementsQueueEventsAndLeaveTheMasks) {
  RaysharpChannelAlarm on = Element("IP CH1");
  on.hasIntSubtype = true;
  on.intSubtype = "Video_Tamper";
  on.intAlarmVal = true;
  RaysharpChannelAlarm off = on;
  off.intAlarmVal = false;
  RaysharpChannelAlarm other = on;
  other.intSubtype = "Video_Blur";
  std::vector<RaysharpChannelAlarm> elements{on, off, other};
  // Bit 4 belongs to IP CH1 at offset 4 and starts set in both masks, so an element that wrongly
  // cleared it would show.
  ChannelMasks videoLoss{1u << 4, 0}, alarm{1u << 4, 0};
  std::vector<uint32_t> tampered;
  ApplyRaysharpAlarms(elements, 4, videoLoss, alarm, tampered);
  // One event for three elements: the second has its alarm value off and the third has another
  // subtype. The entry is the zero-based index, 4 + 1 - 1 = 4.
  EXPECT_EQ(tampered, std::vector<uint32_t>{4});
  EXPECT_EQ(videoLoss, (ChannelMasks{1u << 4, 0}));
  EXPECT_EQ(alarm, (ChannelMasks{1u << 4, 0}));
}

TEST(RaysharpRules, DiskStatusWordsAndNames) {
  struct Case {
    const char* status;
    RaysharpDiskStatus want;
  } cases[] = {
      {"Normal", RaysharpDiskStatus::kNormal},   {"normal", RaysharpDiskStatus::kNormal},
      {"Full", RaysharpDiskStatus::kFull},       {"NoHdd", RaysharpDiskStatus::kNoDisk},
      {"Backup", RaysharpDiskStatus::kTolerated}, {"RaidHdd", RaysharpDiskStatus::kTolerated},
      {"HddError", RaysharpDiskStatus::kError},  {"Unformatted", RaysharpDiskStatus::kError},
      {"", RaysharpDiskStatus::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyRaysharpDiskStatus(c.status), c.want) << c.status;
  // Padding blanks after the model are dropped before the serial number is added. A model of
  // blanks alone leaves nothing in front, but the separating space stays.
  EXPECT_EQ(RaysharpDiskName("ST4000VX007-2DT166      ", "ZDH1A2B3"), "ST4000VX007-2DT166 (SN: ZDH1A2B3)");
  EXPECT_EQ(RaysharpDiskName("   ", "S"), " (SN: S)");
}

}  // namespace
