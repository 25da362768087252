/*
 * Compares the messages the bridge builds, byte for byte, with expected bytes written as hex text,
 * and feeds hand-made replies to the parsers. golden::Bytes turns such a text into bytes, quoted
 * parts standing for characters and zN for N zero bytes, and WithTime sets the one fixed time
 * stamp between two texts. Beside the plain layouts, the tests pin the size limits of the login
 * messages, the cutting of long names and the handling of replies that end too early. The tests
 * share constants only, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "bridge/link/inbound_messages.h"
#include "bridge/link/login_credentials.h"
#include "bridge/link/outbound_messages.h"
#include "tests/bridge_link/golden.h"

namespace {

using golden::Bytes;

// 2024-05-06 (Monday) 07:08:09.010
const platform::SYSTEMTIME kTime{2024, 5, 1, 6, 7, 8, 9, 10};
// kTime as eight little-endian 16-bit words in SYSTEMTIME's order, which puts the weekday before
// the day: 2024 is 0x07E8, hence E8 07, then month 5, weekday 1, day 6.
constexpr const char* kTimeBytes = "E807 0500 0100 0600 0700 0800 0900 0A00";

std::string WithTime(const std::string& before, const std::string& after) {
  return before + " " + kTimeBytes + " " + after;
}

TEST(OutboundMessages, ConstantAndSmallMessages) {
  EXPECT_EQ(zel::BuildHello(), Bytes("0E 00 01 02 09000000 03000000 01000000 00000000"));
  EXPECT_EQ(zel::BuildUnsupported(7), Bytes("00 07"));
  EXPECT_EQ(std::vector<uint8_t>(zel::kLogoutMessage, zel::kLogoutMessage + 1), Bytes("03"));
  EXPECT_EQ(std::vector<uint8_t>(zel::kKeepaliveMessage, zel::kKeepaliveMessage + 1), Bytes("06"));
  EXPECT_EQ(std::vector<uint8_t>(zel::kServerListRequest, zel::kServerListRequest + 1), Bytes("14"));
}

TEST(OutboundMessages, LoginForms) {
  platform::GUID guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  // The first three GUID fields go out little-endian (0x01020304 as 04 03 02 01), the last eight
  // bytes as they stand. The password travels as the characters of its hex digits, '6' '4', not as
  // the byte 0x64.
  std::vector<uint8_t> block = zel::CredentialBlock("ab", zel::PasswordField("abc"), guid);
  EXPECT_EQ(block, Bytes("'ab' 00 '646464' 00 04030201 0605 0807 090A0B0C0D0E0F10"));
  EXPECT_EQ(zel::BuildPlainLogin(block), Bytes("01 01 01 'ab' 00 '646464' 00 04030201 0605 0807 090A0B0C0D0E0F10"));
  // An empty password leaves two NULs in a row.
  EXPECT_EQ(zel::CredentialBlock("u", zel::PasswordField(""), guid),
            Bytes("'u' 00 00 04030201 0605 0807 090A0B0C0D0E0F10"));

  EXPECT_EQ(zel::BuildEncryptedLogin(Bytes("AA BB CC")), Bytes("01 01 02 AA BB CC"));
  // Three bytes precede the block, so 557 + 3 = 560 is the largest encrypted login; one byte more
  // yields no message, and neither does an empty block.
  EXPECT_EQ(zel::BuildEncryptedLogin(std::vector<uint8_t>(557, 1))->size(), 560u);
  EXPECT_FALSE(zel::BuildEncryptedLogin(std::vector<uint8_t>(558, 1)).has_value());
  EXPECT_FALSE(zel::BuildEncryptedLogin({}).has_value());
  // The plain login has its own, lower limit: 269 + 3 = 272 bytes pass, 273 do not.
  EXPECT_EQ(zel::BuildPlainLogin(std::vector<uint8_t>(269, 1))->size(), 272u);
  EXPECT_FALSE(zel::BuildPlainLogin(std::vector<uint8_t>(270, 1)).has_value());
}

TEST(OutboundMessages, StatusBlock) {
  ZELSTATUS status;
  status.tmChange = kTime;
  status.SetVideoLoss({0x5, 0x1});
  status.SetAlarm({0x2, 0x80000000});
  // The two words of a mask are not adjacent. The low words come first, video loss (5) before
  // alarm (2); the high words close the message in the opposite order, alarm (0x80000000) before
  // video loss (1).
  EXPECT_EQ(zel::BuildStatus(status),
            Bytes(WithTime("0A 64000000", "05000000 02000000 z24 z12 FFFFFFFF z24 00000080 01000000")));
  EXPECT_EQ(zel::BuildStatus(ZELSTATUS{}).size(), 101u);
}

TEST(OutboundMessages, DeviceInfoListsConfiguredChannelsInOrder) {
  ZELDEVICE device;
  device.wChannelCount = 3;
  device.byConfigured[0] = 1;
  device.byConfigured[2] = 1;
  std::strcpy(device.szChannelName[0], "Front");
  std::strcpy(device.szChannelName[1], "not listed");
  // Channel 1 has a name but is not configured, so the count is 2 and the records carry indexes 0
  // and 2. Port 8080 is 0x1F90, sent twice as 90 1F. A record is 12 fixed bytes, the name and a
  // NUL, so an empty name still takes one byte.
  EXPECT_EQ(zel::BuildDeviceInfo(device, 8080, kTime),
            Bytes(WithTime("17 01 5400", "00 01 01 00 03000000 02000000 00000000 01000000 0C00 1000 0500 0400 "
                                         "901F 901F 03 z31 'CH%d' 00 00 00 "
                                         "00000000 01 01 00000000 0000 'Front' 00 "
                                         "02000000 01 01 00000000 0000 00")));

  // A full 32-character name is kept whole; the channel count never passes 64.
  ZELDEVICE full;
  full.wChannelCount = 80;
  full.byConfigured[63] = 1;
  std::memset(full.szChannelName[63], 'n', 32);
  std::vector<uint8_t> message = zel::BuildDeviceInfo(full, 80, kTime);
  EXPECT_EQ(message.size(), 91u + 12 + 33);
  // The count follows 4 header bytes, 16 bytes of time and 4 single bytes, hence offset 24.
  EXPECT_EQ(message[24], 64);
  EXPECT_EQ(message.back(), 0);
  EXPECT_EQ(message[message.size() - 2], 'n');
}

TEST(OutboundMessages, EventAndDiskMessages) {
  EXPECT_EQ(zel::BuildTamperEvent(5, kTime),
            Bytes(WithTime("08 00 0C00", "B0000000 00 00000000 0000 00 05000000 02000000 00000000 01000000 z128")));
  // The first amount, 10 GiB, does not fit in 32 bits, which shows that the high half is sent too.
  EXPECT_EQ(zel::BuildDiskSummary(true, 1, kTime, 0x0000000280000000ull, 0x40000000ull),
            Bytes(WithTime("0D 01 0000 48000000 01000000", "00000000 0000008002000000 0000004000000000 z16 00000000 FFFFFFFF")));
  EXPECT_EQ(zel::BuildDiskSummary(false, 1, kTime, 0, 0)[1], 0);
  // The name field is 260 bytes, here 8 + 252. 1C 01 is 0x11C = 284, the size of the whole
  // message: 8 + 16 + 260.
  EXPECT_EQ(zel::BuildDiskAlarm(kDiskAlarmFull, kTime, "disk two"),
            Bytes(WithTime("13 00 0100 1C010000", "'disk two' z252")));
  EXPECT_EQ(zel::BuildDiskAlarm(kDiskAlarmMissing, kTime, ""), Bytes(WithTime("13 00 0300 1C010000", "z260")));
  // A name longer than the field keeps its terminating NUL.
  std::vector<uint8_t> longName = zel::BuildDiskAlarm(kDiskAlarmError, kTime, std::string(400, 'x'));
  ASSERT_EQ(longName.size(), 284u);
  EXPECT_EQ(longName[282], 'x');
  EXPECT_EQ(longName[283], 0);
  // ... and ends at a whole UTF-8 character.
  std::vector<uint8_t> wide = zel::BuildDiskAlarm(kDiskAlarmError, kTime, std::string(258, 'x') + "\xC3\xA9");
  // The name is 260 bytes, but only 259 fit before the NUL. Its last character takes two bytes, of
  // which one would fit, so both are dropped and the text ends after 258.
  ASSERT_EQ(wide.size(), 284u);
  EXPECT_EQ(wide[281], 'x');
  EXPECT_EQ(wide[282], 0);
}

TEST(OutboundMessages, StorageInfoAndReport) {
  ZELSTORAGEGROUP group;
  group.channels = {0xF, 0};
  for (auto [name, total, free] : {std::tuple{"1", 0x10ull, 0x20ull}, std::tuple{"disk two", 0x30ull, 0x40ull}}) {
    auto disk = std::make_unique<tagQBDISKINFO>();
    disk->name = name;
    disk->qwTotalBytes = total;
    disk->qwFreeBytes = free;
    group.disks.push_back(std::move(disk));
  }
  std::span<const ZELSTORAGEGROUP> groups(&group, 1);
  std::vector<uint8_t> info = zel::BuildStorageInfo(groups, kTime);
  EXPECT_EQ(info, Bytes(WithTime("15 00 0100 00000000", "03 00000000 0000 00 0F000000 00000000 02000000 '1' 00 'disk two' 00")));
  EXPECT_EQ(info.size(), 24u + 20 + 2 + 9);
  // The report repeats no names: its sizes, total then free for each disk, follow the order in
  // which the info listed the disks.
  EXPECT_EQ(zel::BuildStorageReport(groups, kTime),
            Bytes(WithTime("15 01 0100 00000000", "z16 00000000 00000000 00000000 02000000 "
                                                  "1000000000000000 2000000000000000 3000000000000000 4000000000000000")));

  // A group without disks still has its record in the info; the report stops before it.
  ZELSTORAGEGROUP empty;
  std::span<const ZELSTORAGEGROUP> none(&empty, 1);
  EXPECT_EQ(zel::BuildStorageInfo(none, kTime), Bytes(WithTime("15 00 0100 00000000", "03 00000000 0000 00 00000000 00000000 00000000")));
  EXPECT_EQ(zel::BuildStorageReport(none, kTime), Bytes(WithTime("15 01 0000 00000000", "")));
}

TEST(LoginCredentials, PasswordFieldAndResults) {
  // Each byte becomes byte + length - index, mod 256, in two hex digits: 0x61 + 3 - 0, 0x62 + 3 -
  // 1 and 0x63 + 3 - 2 are all 0x64.
  EXPECT_EQ(zel::PasswordField("abc"), "646464");
  EXPECT_EQ(zel::PasswordField(""), "");
  // (0xFF + 2 - 0) mod 256 = 0x01, (0x00 + 2 - 1) = 0x01
  EXPECT_EQ(zel::PasswordField(std::string("\xFF\x00", 2)), "0101");
  struct Case {
    int32_t station;
    int login;
  };
  // Not a plain shift by one: 5 maps to 7, and values outside 0 to 5, negative ones included, fall
  // back to 1.
  for (Case c : {Case{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 7}, {6, 1}, {-1, 1}, {0x7FFFFFFF, 1}}) {
    EXPECT_EQ(zel::LoginResultFromStation(c.station), c.login) << c.station;
  }
}

TEST(InboundMessages, HelloReply) {
  // This is 19 bytes, one short of the fixed part, whose last four bytes hold the key length.
  EXPECT_FALSE(zel::ParseHelloReply(Bytes("0E 000000 08000000 00000000 00000000 000000")).has_value());
  const std::vector<uint8_t> reply = Bytes("0E 000000 08000000 00000000 00000000 03000000 AA BB CC");
  auto withKey = zel::ParseHelloReply(reply);  // the key is a view into the reply
  ASSERT_TRUE(withKey);
  EXPECT_EQ(withKey->version, 8u);
  EXPECT_EQ(withKey->status, 0u);
  EXPECT_TRUE(withKey->keyLengthMatches);
  EXPECT_EQ(std::vector<uint8_t>(withKey->key.begin(), withKey->key.end()), Bytes("AA BB CC"));
  // A key announced longer than the message is never read.
  const std::vector<uint8_t> lying = Bytes("0E 000000 08000000 00000000 00000000 FFFFFFFF AA");
  auto overlong = zel::ParseHelloReply(lying);
  ASSERT_TRUE(overlong);
  EXPECT_FALSE(overlong->keyLengthMatches);
  EXPECT_TRUE(overlong->key.empty());
}

TEST(InboundMessages, LoginReplyNeedsFiveBytes) {
  EXPECT_FALSE(zel::ParseLoginReply(Bytes("01 00 00 00")).has_value());
  EXPECT_EQ(zel::ParseLoginReply(Bytes("01 05000000")), 5);
  EXPECT_EQ(zel::ParseLoginReply(Bytes("01 02000000 FF FF")), 2);
}

TEST(InboundMessages, ServerListIsNeverReadPastTheMessage) {
  using List = std::vector<zel::StationAddress>;
  struct Case {
    const char* name;
    const char* bytes;
    std::optional<List> expected;
  };
  // An entry is a little-endian port (8A 15 is 0x158A = 5514) and a NUL-terminated host. Only a
  // message without its count byte gives nullopt; an incomplete entry ends the list and keeps the
  // entries before it.
  std::vector<Case> cases = {
      {"too short", "14", std::nullopt},
      {"empty list", "14 00", List{}},
      {"two entries", "14 02 00 8A15 'a.example' 00 0100 '10.0.0.2' 00", List{{"a.example", 5514}, {"10.0.0.2", 1}}},
      {"host without NUL", "14 02 00 8A15 'a' 00 0100 'bbb'", List{{"a", 5514}}},
      {"port cut short", "14 02 00 8A15 'a' 00 01", List{{"a", 5514}}},
      {"fewer entries than counted", "14 05 00 8A15 'a' 00", List{{"a", 5514}}},
      {"count without entries", "14 03", List{}},
      {"extra bytes ignored", "14 01 00 8A15 'a' 00 FF FF", List{{"a", 5514}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zel::ParseServerList(Bytes(c.bytes)), c.expected) << c.name;
  }
}

}  // namespace
