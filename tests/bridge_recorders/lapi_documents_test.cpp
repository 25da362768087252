// LAPI answers as recorders of the family write them, including their known quirks.
#include "bridge/recorders/lapi_documents.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/recorders/lapi_disk_state.h"

namespace {

// An answer envelope around `data` (a JSON text, or nothing to leave "Data" out).
std::string Answer(std::string_view url, int code, const char* data) {
  // ResponseString says "Succeed" whatever the code is, so a parser that trusted the text instead
  // of ResponseCode would fail the refused rows below.
  std::string text = R"({"Response":{"ResponseURL":")" + std::string(url) +
                     R"(","CreatedID":-1,"ResponseCode":)" + std::to_string(code) +
                     R"(,"SubResponseCode":0,"ResponseString":"Succeed")";
  // The data is pasted in unquoted. R"("null")" therefore puts the JSON string "null" in Data, not
  // a JSON null, and a null pointer leaves the member out altogether.
  if (data) text += std::string(R"(,"Data":)") + data;
  return text + "}}";
}

// Acceptance needs a numeric code 0 and the exact request path, both inside a Response object. A
// trailing slash, another letter case, a code sent as "0" or the same members at the top level are
// refused. Data plays no part at this stage, so an answer without it passes.
TEST(LapiEnvelope, AcceptsOnlyTheRequestPathWithCodeZero) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {Answer(lapi::kDeviceInfoPath, 0, "{}"), true},
      {Answer(lapi::kDeviceInfoPath, 0, nullptr), true},
      {Answer(lapi::kDeviceInfoPath, 4, "{}"), false},
      {Answer(lapi::kDeviceInfoPath, 3, "{}"), false},
      {Answer(lapi::kChannelsPath, 0, "{}"), false},
      {Answer("/LAPI/V1.0/System/DeviceInfo/", 0, "{}"), false},
      {Answer("/lapi/v1.0/system/deviceinfo", 0, "{}"), false},
      {R"({"Response":{"ResponseURL":"/LAPI/V1.0/System/DeviceInfo","ResponseCode":"0"}})", false},
      {R"({"Response":{"ResponseURL":"/LAPI/V1.0/System/DeviceInfo"}})", false},
      {R"({"Response":{"ResponseCode":0}})", false},
      {R"({"Response":"ok"})", false},
      {R"({"ResponseURL":"/LAPI/V1.0/System/DeviceInfo","ResponseCode":0})", false},
      {R"(["Response"])", false},
      {"<html><body>401 Unauthorized</body></html>", false},
      {"", false},
  };
  for (const Case& c : cases) {
    lapi::Envelope envelope;
    // The order matters: the envelope is filled by ReadEnvelope, and && keeps Accepted from
    // judging one that could not be read.
    bool accepted = lapi::ReadEnvelope(c.text, envelope) && lapi::Accepted(envelope, lapi::kDeviceInfoPath);
    EXPECT_EQ(accepted, c.accepted) << c.text;
  }
}

// Lets a caller learn why a request was refused even if the answer names another path. A code sent
// as text or a body that isn't JSON gives nullopt, which stays distinct from the success code 0.
TEST(LapiEnvelope, ResponseCodeIsReadWhateverThePath) {
  EXPECT_EQ(lapi::ResponseCodeOf(Answer("/other", 3, R"("null")")), 3);
  EXPECT_EQ(lapi::ResponseCodeOf(Answer(lapi::kStoragePath, 4, nullptr)), 4);
  EXPECT_EQ(lapi::ResponseCodeOf(R"({"Response":{"ResponseCode":"3"}})"), std::nullopt);
  EXPECT_EQ(lapi::ResponseCodeOf("not json"), std::nullopt);
}

// The build date mixes types: year, month and day are numbers, while hour and minute are strings,
// which keeps the leading zero of "07".
TEST(LapiDeviceInfo, FillsEveryMemberOfTheRightType) {
  UniviewDeviceInfo info;
  ASSERT_TRUE(lapi::ParseDeviceInfoAnswer(
      Answer(lapi::kDeviceInfoPath, 0,
             R"({"ID":1,"DeviceType":2,"DeviceCode":18,"DeviceName":"NVR-Gate","DeviceModel":"NVR302-16S",)"
             R"("SerialNumber":"210235C3EF3204000123","FirmwareVersion":"NVR-B3601.16.10",)"
             R"("HardwareID":"A","UbootVersion":"U1","Manufacturer":"maker",)"
             R"("BuildDate":{"Year":2023,"Month":12,"Day":4,"Hour":"10","Minute":"07"}})"),
      info));
  EXPECT_EQ(info.ID, 1);
  EXPECT_EQ(info.DeviceType, 2);
  EXPECT_EQ(info.DeviceCode, 18);
  EXPECT_EQ(info.DeviceName, "NVR-Gate");
  EXPECT_EQ(info.DeviceModel, "NVR302-16S");
  EXPECT_EQ(info.SerialNumber, "210235C3EF3204000123");
  EXPECT_EQ(info.FirmwareVersion, "NVR-B3601.16.10");
  EXPECT_EQ(info.HardwareID, "A");
  EXPECT_EQ(info.UbootVersion, "U1");
  EXPECT_EQ(info.Manufacturer, "maker");
  EXPECT_EQ(info.BuildYear, 2023);
  EXPECT_EQ(info.BuildMonth, 12);
  EXPECT_EQ(info.BuildDay, 4);
  EXPECT_EQ(info.BuildHour, "10");
  EXPECT_EQ(info.BuildMinute, "07");
}

// An accepted answer with poor content is still a success; the affected members fall back to
// defaults. BuildYear has two of them: 0 when there is no BuildDate object, and -1 when the object
// exists but lacks Year. An ID of 4294967296 is 2^32, which would become 0 if cut to 32 bits, so
// it has to read as -1.
TEST(LapiDeviceInfo, DefaultsForMissingOrMistypedMembers) {
  struct Case {
    const char* name;
    const char* data;  // null: no "Data"
    int32_t id, buildYear;
    const char* deviceName;
    const char* buildHour;
  } cases[] = {
      {"no Data", nullptr, -1, 0, "", ""},
      {"Data is the string null", R"("null")", -1, 0, "", ""},
      {"Data is an empty object", "{}", -1, 0, "", ""},
      {"BuildDate not an object", R"({"BuildDate":"2023-12-04"})", -1, 0, "", ""},
      {"Hour as a number", R"({"BuildDate":{"Year":2023,"Hour":10}})", -1, 2023, "", ""},
      {"Year missing", R"({"BuildDate":{"Hour":"9"}})", -1, -1, "", "9"},
      {"ID beyond 32 bits", R"({"ID":4294967296,"DeviceName":7})", -1, 0, "", ""},
      {"ID as text", R"({"ID":"1","DeviceName":"N"})", -1, 0, "N", ""},
  };
  for (const Case& c : cases) {
    UniviewDeviceInfo info;
    // Left over from an earlier use of the same object; the rows that expect an empty name show
    // that parsing clears old values first.
    info.DeviceName = "stale";
    ASSERT_TRUE(lapi::ParseDeviceInfoAnswer(Answer(lapi::kDeviceInfoPath, 0, c.data), info)) << c.name;
    EXPECT_EQ(info.ID, c.id) << c.name;
    EXPECT_EQ(info.DeviceType, -1) << c.name;
    EXPECT_EQ(info.BuildYear, c.buildYear) << c.name;
    EXPECT_EQ(info.DeviceName, c.deviceName) << c.name;
    EXPECT_EQ(info.BuildHour, c.buildHour) << c.name;
  }
}

// The record is reset even when the answer is refused, so old data can't pass for fresh. BuildYear
// ends at -1 here, not at the 0 that an accepted answer without BuildDate gives.
TEST(LapiDeviceInfo, RefusedAnswerLeavesDefaultsAndNoReport) {
  UniviewDeviceInfo info;
  info.DeviceName = "stale";
  EXPECT_FALSE(lapi::ParseDeviceInfoAnswer(Answer(lapi::kDeviceInfoPath, 3, R"({"DeviceName":"x"})"), info));
  EXPECT_EQ(info.DeviceName, "");
  EXPECT_EQ(info.BuildYear, -1);
}

// List positions are kept: an element that isn't an object still takes its place, so the 7 at the
// end makes the count 3. In the second channel AddressInfo is a text, which leaves the address
// empty and the port -1 without losing its other members.
TEST(LapiChannels, ReadsEveryElementInOrder) {
  UniviewChannelList list;
  ASSERT_TRUE(lapi::ParseChannelsAnswer(
      Answer(lapi::kChannelsPath, 0,
             R"({"Nums":3,"DetailInfos":[)"
             R"({"ID":1,"Name":"Gate","Status":1,"OffReason":0,"DeviceModel":"IPC322",)"
             R"("AddressInfo":{"AddressType":0,"Address":"192.168.1.13","Port":80,"MAC":"48:ea:63:00:00:01"}},)"
             R"({"ID":2,"Name":"Yard","Status":0,"OffReason":6,"AddressInfo":"none"},)"
             R"(7]})"),
      list));
  ASSERT_EQ(list.count, 3);
  ASSERT_EQ(list.channels.size(), 3u);
  EXPECT_EQ(list.channels[0].Name, "Gate");
  EXPECT_EQ(list.channels[0].Status, 1);
  EXPECT_EQ(list.channels[0].OffReason, 0);
  EXPECT_EQ(list.channels[0].DeviceModel, "IPC322");
  EXPECT_EQ(list.channels[0].Address, "192.168.1.13");
  EXPECT_EQ(list.channels[0].Port, 80);
  EXPECT_EQ(list.channels[0].MAC, "48:ea:63:00:00:01");
  EXPECT_EQ(list.channels[1].ID, 2);
  EXPECT_EQ(list.channels[1].OffReason, 6);
  EXPECT_EQ(list.channels[1].Address, "");
  EXPECT_EQ(list.channels[1].Port, -1);
  EXPECT_EQ(list.channels[2].ID, -1);  // not an object: a record of defaults
  EXPECT_EQ(list.channels[2].Name, "");
}

// An empty array means the recorder has no channels and is reported. A missing or mistyped array
// means the channels are unknown and is not, although the count is 0 in both cases.
TEST(LapiChannels, ReportedOnlyWithADetailInfosArray) {
  struct Case {
    const char* data;
    bool reported;
    int32_t count;
  } cases[] = {
      {R"({"Nums":0,"DetailInfos":[]})", true, 0},
      {R"({"Nums":0})", false, 0},
      {R"({"DetailInfos":{"ID":1}})", false, 0},
      {R"("null")", false, 0},
      {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    UniviewChannelList list;
    EXPECT_EQ(lapi::ParseChannelsAnswer(Answer(lapi::kChannelsPath, 0, c.data), list), c.reported)
        << (c.data ? c.data : "no Data");
    EXPECT_EQ(list.count, c.count);
  }
}

TEST(LapiChannels, ElementsBeyondTheCapAreIgnored) {
  std::string many = R"({"DetailInfos":[)";
  // Ten elements more than the cap. The loop also leaves a comma before the closing bracket, which
  // the parser has to tolerate for the answer to be accepted.
  for (size_t i = 0; i < lapi::kMaxListElements + 10; ++i) many += R"({"ID":1},)";
  many += "]}";
  UniviewChannelList list;
  ASSERT_TRUE(lapi::ParseChannelsAnswer(Answer(lapi::kChannelsPath, 0, many.c_str()), list));
  EXPECT_EQ(list.count, static_cast<int32_t>(lapi::kMaxListElements));
}

// The layout picks both the expected path and the member names of the local disk list:
// LocalHDDList in one, LocalHDDs in the other. A list under the other layout's name is not an
// error; it leaves that group empty. NASList is read in both layouts, hence one NAS disk and no
// local ones for the new list under the old path.
TEST(LapiStorage, ReadsTheSevenGroupsOfEitherLayout) {
  const char* detail =
      R"({"LocalHDDNum":3,"LocalHDDList":[)"
      R"({"ID":1,"TotalCapacity":3815447,"RemainCapacity":120334,"Status":3,"Property":0,"Manufacturer":"ST"},)"
      R"({"ID":2,"TotalCapacity":1907729,"RemainCapacity":0,"Status":4},)"
      R"({"ID":3,"TotalCapacity":0,"RemainCapacity":0,"Status":0,"Property":255}],)"
      R"("SDNum":0,"SDList":[],"NASNum":1,"NASList":[{"ID":9,"IPAddress":"10.0.0.9","Path":"/nas","UsageType":1,"ProtocolType":2,"Status":3}]})";
  const char* containers =
      R"({"LocalHDDNums":1,"LocalHDDs":[{"ID":1,"TotalCapacity":953869,"RemainCapacity":10,"Status":3}]})";
  struct Case {
    const char* name;
    lapi::StorageLayout layout;
    std::string_view path;
    const char* data;
    bool reported;
    int32_t localCount, nasCount;
  } cases[] = {
      {"detail infos", lapi::StorageLayout::kDetailInfos, lapi::kStoragePath, detail, true, 3, 1},
      {"older containers", lapi::StorageLayout::kContainers, lapi::kOldStoragePath, containers, true, 1, 0},
      {"older list under the new name", lapi::StorageLayout::kDetailInfos, lapi::kStoragePath, containers, true, 0, 0},
      {"new list under the old path", lapi::StorageLayout::kContainers, lapi::kOldStoragePath, detail, true, 0, 1},
      {"path of the other layout", lapi::StorageLayout::kContainers, lapi::kStoragePath, detail, false, 0, 0},
      {"only NAS", lapi::StorageLayout::kDetailInfos, lapi::kStoragePath,
       R"({"NASList":[{"ID":1,"IPAddress":"10.0.0.9"}]})", true, 0, 1},
      {"Data null", lapi::StorageLayout::kDetailInfos, lapi::kStoragePath, R"("null")", true, 0, 0},
  };
  for (const Case& c : cases) {
    UniviewStorageInfo storage;
    EXPECT_EQ(lapi::ParseStorageAnswer(Answer(c.path, 0, c.data), c.layout, storage), c.reported) << c.name;
    EXPECT_EQ(storage.localHdds.count, c.localCount) << c.name;
    // The count and the vector size must agree, since callers may loop by either one.
    EXPECT_EQ(storage.localHdds.disks.size(), static_cast<size_t>(c.localCount)) << c.name;
    EXPECT_EQ(storage.nas.count, c.nasCount) << c.name;
    EXPECT_EQ(storage.sds.count + storage.arrays.count + storage.cabinet1.count + storage.cabinet2.count +
                  storage.esata.count,
              0)
        << c.name;
  }

  // Parsed again outside the table, because the loop compares counts alone and the members of a
  // disk need checking too.
  UniviewStorageInfo storage;
  ASSERT_TRUE(lapi::ParseStorageAnswer(Answer(lapi::kStoragePath, 0, detail),
                                       lapi::StorageLayout::kDetailInfos, storage));
  // These references point into storage, so it must not be parsed into again while they are in
  // use.
  const UniviewDiskInfo& first = storage.localHdds.disks[0];
  EXPECT_EQ(first.ID, 1);
  EXPECT_EQ(first.TotalCapacity, 3815447);
  EXPECT_EQ(first.RemainCapacity, 120334);
  EXPECT_EQ(first.Manufacturer, "ST");
  // The document has no Temperature, so -1 marks it as not reported instead of a plausible reading
  // of 0.
  EXPECT_EQ(first.Temperature, -1);
  const UniviewNetDiskInfo& nas = storage.nas.disks[0];
  EXPECT_EQ(nas.ID, 9);
  EXPECT_EQ(nas.IPAddress, "10.0.0.9");
  EXPECT_EQ(nas.Path, "/nas");
  EXPECT_EQ(nas.UsageType, 1);
  EXPECT_EQ(nas.ProtocolType, 2);
  EXPECT_EQ(nas.Status, 3);
}

TEST(LapiStorage, EmptyBaysAreNoDisksAndSleepingDisksAreHealthy) {
  UniviewStorageInfo storage;
  // Total capacity follows from remain: 0 gives a total of 0, as in an empty bay, and anything
  // else gives 1000, including the unknown value -1.
  auto disk = [](int32_t id, int32_t status, int32_t remain) {
    UniviewDiskInfo d;
    d.ID = id;
    d.Status = status;
    d.RemainCapacity = remain;
    d.TotalCapacity = remain ? 1000 : 0;
    return d;
  };
  // Bays 2 and 4 have status 0 and no capacity, so they are dropped. Disk 3 has status 4 and is
  // kept, and the order of the rest is unchanged.
  storage.localHdds.disks = {disk(1, 3, 10), disk(2, 0, 0), disk(3, 4, 10), disk(4, 0, 0)};
  storage.localHdds.count = 4;
  std::vector<UniviewDiskInfo> present = lapi::PresentLocalDisks(storage);
  ASSERT_EQ(present.size(), 2u);
  EXPECT_EQ(present[0].ID, 1);
  EXPECT_EQ(present[1].ID, 3);

  // Status decides first: 3 and 4 are normal, and 4 stays so with nothing remaining; 1 is missing.
  // For the other statuses listed, the remaining space decides: 0 means full and anything else
  // means error. So 2 with 10 left is an error, 2 with 0 left is full, and 5 with -1 is an error
  // because -1 is unknown, not zero.
  struct Case {
    int32_t status, remain;
    uint8_t state;
  } cases[] = {
      {3, 10, lapi::kDiskNormal}, {4, 10, lapi::kDiskNormal}, {4, 0, lapi::kDiskNormal},
      {1, 10, lapi::kDiskMissing}, {2, 10, lapi::kDiskError},  {2, 0, lapi::kDiskFull},
      {5, -1, lapi::kDiskError},   {-1, 0, lapi::kDiskFull},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lapi::DiskStateOf(disk(1, c.status, c.remain)), c.state) << c.status << "/" << c.remain;
}

// The bodies are compared as text, down to the space before "ImagePushMode". Building them with a
// JSON writer could change spacing or member order and fail here, even though the content would be
// equal.
TEST(LapiSubscription, BodyIsTheRecordersFormat) {
  EXPECT_EQ(lapi::SubscriptionBody("192.168.1.5", 24000, 300, 3),
            R"({"AddressType":0,"IPAddress":"192.168.1.5","Port":24000,"Duration":300,"Type":3, "ImagePushMode":1})");
  EXPECT_EQ(lapi::SubscriptionBody("", 24000, 300, 3),
            R"({"AddressType":0,"IPAddress":"","Port":24000,"Duration":300,"Type":3, "ImagePushMode":1})");
  EXPECT_EQ(lapi::RenewalBody(300), R"({"Duration":300})");
  EXPECT_EQ(lapi::SubscriptionReference(65280), "/LAPI/V1.0/System/Event/Subscription/65280");
}

// The answer may name the bare subscription path or the path plus "/" and an id, and in the second
// form that id must equal Data's ID: 65281 in the path with 65280 in Data is refused. The ID must
// be a number that fits 32 signed bits, so 4294967295 is refused rather than wrapped to -1. A
// stray comma and a missing last brace are tolerated.
TEST(LapiSubscription, AnswersNameThePathWithOrWithoutTheId) {
  const std::string path(lapi::kSubscriptionPath);
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    int32_t id;
  } cases[] = {
      {"bare path", Answer(path, 0, R"({"ID":7,"Duration":300})"), true, 7},
      {"path and id", Answer(path + "/65280", 0, R"({"ID":65280})"), true, 65280},
      {"comma and no last brace",
       R"({"Response":{"ResponseURL":"/LAPI/V1.0/System/Event/Subscription/65280","ResponseCode":0,"Data":{"ID":65280,},})",
       true, 65280},
      {"path with another id", Answer(path + "/65281", 0, R"({"ID":65280})"), false, -1},
      {"path with a slash only", Answer(path + "/", 0, R"({"ID":1})"), false, -1},
      {"refused", Answer(path, 1, R"({"ID":7})"), false, -1},
      {"not authorized", Answer(path, 3, R"("null")"), false, -1},
      {"no Data", Answer(path, 0, nullptr), false, -1},
      {"no id", Answer(path, 0, R"("null")"), false, -1},
      {"id beyond 32 bits", Answer(path, 0, R"({"ID":4294967295})"), false, -1},
      {"id as text", Answer(path, 0, R"({"ID":"7"})"), false, -1},
      {"another path", Answer(lapi::kDeviceInfoPath, 0, R"({"ID":7})"), false, -1},
      {"empty", "", false, -1},
  };
  for (const Case& c : cases) {
    lapi::SubscriptionAnswer answer = lapi::ParseSubscriptionAnswer(c.text);
    EXPECT_EQ(answer.accepted, c.accepted) << c.name;
    // A refused answer must give -1 even where its Data holds a usable ID, such as the 7 sent with
    // code 1.
    EXPECT_EQ(answer.id, c.id) << c.name;
    if (c.accepted) {
      // The reference is built from the id, not copied from the answer's path: a bare path with ID
      // 7 still gives a reference ending in "/7".
      EXPECT_EQ(answer.reference, lapi::SubscriptionReference(c.id)) << c.name;
    }
  }
}

// Renewal is stricter on the path than subscribing: the bare path is refused, because the answer
// must name the very reference that was renewed. Data has to be present, but its content doesn't
// matter, so the string "null" passes while a missing member fails.
TEST(LapiSubscription, RenewalMustNameTheStoredReference) {
  const std::string reference = lapi::SubscriptionReference(65280);
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"the reference", Answer(reference, 0, R"({"Duration":300})"), true},
      {"Data null", Answer(reference, 0, R"("null")"), true},
      {"no Data", Answer(reference, 0, nullptr), false},
      {"another id", Answer(lapi::SubscriptionReference(65281), 0, "{}"), false},
      {"the bare path", Answer(lapi::kSubscriptionPath, 0, "{}"), false},
      {"forgotten id", Answer(reference, 5, R"("null")"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(lapi::ParseRenewalAnswer(c.text, reference), c.accepted) << c.name;
}

}  // namespace
