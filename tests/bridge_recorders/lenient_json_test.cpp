#include "bridge/recorders/lenient_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LenientJson, AcceptsTrailingCommasAndAMissingTailOnly) {
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {R"({"a":1})", true},
      {R"({"a":1,})", true},
      {R"([1,2,])", true},
      {R"({"Response":{"ResponseCode":0,"Data":{"ID":65280},})", true},  // comma, no last brace
      {R"({"a":[1,{"b":2)", true},
      {R"({"a":"}")", true},       // a brace inside a string owes nothing
      {R"({"a":"\"{")", true},     // nor does an escaped quote
      {R"({"a":"x})", false},      // cut inside a string
      {R"({"a":1}})", false},      // a stray closer is not dropped
      {R"({"a":1} x)", false},     // nothing may follow the value
      {"// note\n{\"a\":1}", false},
      {R"({'a':1})", false},
      {R"({"a":1,,})", false},
      {R"({"a":})", false},
      {R"({"a":)", false},
      {"", false},
      {"<html><body>401 Unauthorized</body></html>", false},
  };
  for (const Case& c : cases) {
    Json::Value out;
    EXPECT_EQ(recorders::ParseLenientJson(c.text, out), c.parses) << c.text;
  }
}

TEST(LenientJson, MendedDocumentsKeepTheirValues) {
  Json::Value out;
  ASSERT_TRUE(recorders::ParseLenientJson(R"({"a":[1,{"b":"x{",},)", out));
  ASSERT_TRUE(out.isObject());
  EXPECT_EQ(out.size(), 1u);
  ASSERT_EQ(out["a"].size(), 2u);
  EXPECT_EQ(out["a"][1]["b"].asString(), "x{");
}

TEST(LenientJson, DeepNestingIsRefusedWithoutThrowing) {
  Json::Value out;
  EXPECT_FALSE(recorders::ParseLenientJson(std::string(100000, '['), out));
  EXPECT_FALSE(recorders::ParseLenientJson(std::string(65, '['), out));
  std::string fine = std::string(30, '[') + std::string(30, ']');
  EXPECT_TRUE(recorders::ParseLenientJson(fine, out));
  EXPECT_TRUE(recorders::ParseLenientJson(std::string(30, '['), out));  // supplied closers
}

}  // namespace
