/*
 * Checks the rules that turn a Uniview-family recorder's records into the bridge's device fields,
 * channel masks and disk indexes. The tests build records by hand, call the rule and read back
 * what it wrote or returned, so no recorder process takes part. Device fields are filled with
 * stale values where a rule has to clear them, and each alarm row starts from its own copy of the
 * masks.
 */
#include "bridge/link/uniview_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

UniviewChannelInfo Channel(const char* name, int32_t status, int32_t offReason = 0) {
  UniviewChannelInfo c;
  c.Name = name;
  c.Status = status;
  c.OffReason = offReason;
  return c;
}

TEST(UniviewRules, DeviceIdentityIsTheNameWithoutAMac) {
  ZELDEVICE device;
  // A stale address goes in first, so the empty result below proves that it is cleared.
  std::strcpy(device.szMac, "00:11:22:33:44:55");
  UniviewDeviceInfo info;
  info.DeviceName = "NVR-Gate";
  ApplyUniviewDeviceInfo(info, device);
  EXPECT_STREQ(device.szDeviceType, "NVR-Gate");
  EXPECT_STREQ(device.szMac, "");
  info.DeviceName = std::string(50, 'N');
  ApplyUniviewDeviceInfo(info, device);
  EXPECT_EQ(std::string(device.szDeviceType), std::string(31, 'N'));
}

TEST(UniviewRules, ChannelListByPosition) {
  ZELDEVICE device;
  device.wIpChannelOffset = 8;
  // What an earlier, longer list left must not stay listed.
  device.byConfigured[6] = 1;
  std::strcpy(device.szChannelName[6], "Old");
  UniviewChannelList list;
  list.channels = {Channel("Gate", 1), Channel("Yard", 1, 6), Channel("Dock", 0),
                   Channel("Shed", 0, 6), Channel("Spare", 2), Channel(std::string(40, 'n').c_str(), 1)};
  list.count = static_cast<int32_t>(list.channels.size());
  ChannelMasks lost = ApplyUniviewChannelList(list, device);

  // Status 1 makes a slot configured, and off reason 6 marks its video lost as well, as for Yard.
  // Status 0 is lost with either reason, while status 2 is neither configured nor lost. Slot 6
  // lies past the list.
  struct Case {
    int slot;
    uint8_t configured;
    bool lost;
  } cases[] = {{0, 1, false}, {1, 1, true}, {2, 0, true}, {3, 0, true}, {4, 0, false},
               {5, 1, false}, {6, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(device.byConfigured[c.slot], c.configured) << c.slot;
    EXPECT_EQ(lost.Test(c.slot), c.lost) << c.slot;
  }
  EXPECT_EQ(device.wChannelCount, 6);
  EXPECT_EQ(device.wIpChannelOffset, 0);
  EXPECT_STREQ(device.szChannelName[1], "Yard");
  EXPECT_EQ(std::string(device.szChannelName[5]), std::string(32, 'n'));
  EXPECT_STREQ(device.szChannelName[6], "");
}

TEST(UniviewRules, ChannelCountIsCappedAtSixtyFour) {
  ZELDEVICE device;
  UniviewChannelList list;
  // Channel 70 reports lost video but lies past the cap, so it must set no bit.
  for (int i = 0; i < 80; ++i) list.channels.push_back(Channel("C", 1, i == 70 ? 6 : 0));
  list.count = 80;
  ChannelMasks lost = ApplyUniviewChannelList(list, device);
  EXPECT_EQ(device.wChannelCount, 64);
  EXPECT_EQ(device.byConfigured[63], 1);
  EXPECT_EQ(lost, ChannelMasks{});
}

TEST(UniviewRules, ChannelAlarmsChangeTheMasks) {
  // A mask is two 32-bit words: channel 40 is bit 40 - 32 = 8 of the second.
  struct Case {
    const char* name;
    int32_t kind;
    int32_t channel;
    ChannelMasks videoLoss, alarm;  // before
    ChannelMasks wantVideoLoss, wantAlarm;
    bool tamper;
  } cases[] = {
      {"motion on clears video loss", 7, 2, {0b100, 0}, {0, 0}, {0, 0}, {0b100, 0}, false},
      {"motion off clears both", 8, 2, {0b100, 0}, {0b100, 0}, {0, 0}, {0, 0}, false},
      {"video loss on", 10, 0, {0, 0}, {1, 0}, {1, 0}, {1, 0}, false},
      {"video loss off keeps the alarm", 11, 0, {1, 0}, {1, 0}, {0, 0}, {1, 0}, false},
      {"motion on channel 40", 7, 40, {0, 0}, {0, 0}, {0, 0}, {0, 1u << 8}, false},
      {"tamper changes no mask", 12, 5, {0, 0}, {0, 0}, {0, 0}, {0, 0}, true},
      {"tamper off is nothing", 13, 5, {0, 0}, {0, 0}, {0, 0}, {0, 0}, false},
      {"channel 64 is none", 7, 64, {0, 0}, {0, 0}, {0, 0}, {0, 0}, false},
      {"no channel", 10, -1, {0, 0}, {0, 0}, {0, 0}, {0, 0}, false},
      {"tamper without a channel", 12, -1, {0, 0}, {0, 0}, {0, 0}, {0, 0}, false},
      {"an IPC going offline is not video loss", 32, 1, {0, 0}, {0, 0}, {0, 0}, {0, 0}, false},
  };
  for (const Case& c : cases) {
    UniviewAlarmReport report;
    report.AlarmKind = c.kind;
    report.Channel = c.channel;
    ChannelMasks videoLoss = c.videoLoss;
    ChannelMasks alarm = c.alarm;
    // True means a tamper to report, which takes kind 12 and a channel.
    EXPECT_EQ(ApplyUniviewChannelAlarm(report, videoLoss, alarm), c.tamper) << c.name;
    EXPECT_EQ(videoLoss, c.wantVideoLoss) << c.name;
    EXPECT_EQ(alarm, c.wantAlarm) << c.name;
  }
}

TEST(UniviewRules, DiskAlarmKindsAndTheDiskTheyName) {
  for (int32_t kind : {14, 15, 16, 20}) EXPECT_TRUE(IsUniviewDiskAlarm(kind)) << kind;
  for (int32_t kind : {7, 12, 17, 18, 19, 21, -1}) EXPECT_FALSE(IsUniviewDiskAlarm(kind)) << kind;

  // Bay 2 is empty: the known disks are 1 and 3.
  const std::vector<uint8_t> known{1, 3};
  // The index is the disk's place in the known list, so source 3 gives 1. Unknown numbers up to 16
  // give nothing, larger ones kMaxAddressedDisks. 259 catches narrowing to uint8_t, where 259 -
  // 256 = 3 would match a real disk.
  struct Case {
    int32_t source;
    std::optional<size_t> index;
  } cases[] = {{1, 0},  {3, 1},          {2, std::nullopt}, {4, std::nullopt}, {16, std::nullopt},
               {17, kMaxAddressedDisks}, {0, std::nullopt}, {-1, std::nullopt}, {259, kMaxAddressedDisks}};
  for (const Case& c : cases) EXPECT_EQ(UniviewAlarmDiskIndex(c.source, known), c.index) << c.source;
}

}  // namespace
