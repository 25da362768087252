/*
 * Pins down the JSON helpers behind the recorder code: which reply bodies count as success, that
 * hostile nesting yields false, that 64-bit numbers parse and that word search ignores case.
 */
#include "bridge/recorders/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Success is read from the top level alone, as a string in exact case, so a nested "success" or a
// reply lacking its last brace fails.
TEST(JsonText, ReplySucceedsOnlyWithTheExactResultWord) {
  struct Case {
    const char* body;
    bool succeeds;
  } cases[] = {
      {R"({"result":"success","data":{}})", true},
      {R"({"result":"Success"})", false},
      {R"({"result":"failed","reason":"x"})", false},
      {R"({"result":true})", false},
      {R"({"data":{"result":"success"}})", false},
      {R"(["result","success"])", false},
      {"<html><body>400 Bad Request</body></html>", false},
      {"", false},
      {R"({"result":"success")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(recorders::RaysharpReplySucceeded(c.body), c.succeeds) << c.body;
}

TEST(JsonText, DeepNestingIsRefusedWithoutThrowing) {
  // An exception escaping ParseJson would fail this test as well.
  std::string deep(100000, '[');
  Json::Value out;
  EXPECT_FALSE(recorders::ParseJson(deep, out));
  std::string fine = std::string(30, '[') + std::string(30, ']');
  EXPECT_TRUE(recorders::ParseJson(fine, out));
}

// The number is 2^64 - 1, beyond signed 64-bit range.
TEST(JsonText, LargeUnsignedDeviceNumbersParse) {
  Json::Value out;
  ASSERT_TRUE(recorders::ParseJson(R"({"result":"success","data":{"dev_type":18446744073709551615}})", out));
  EXPECT_EQ(recorders::ResultText(out), "success");
  EXPECT_TRUE(out["data"]["dev_type"].isUInt64());
}

TEST(JsonText, WordsMatchWithoutRegardToCase) {
  EXPECT_TRUE(recorders::ContainsNoCase("NotConfigured", "notconfigured"));
  EXPECT_TRUE(recorders::ContainsNoCase("Video_Tamper", "video_tamper"));
  EXPECT_FALSE(recorders::ContainsNoCase("Offline", "online"));
}

}  // namespace
