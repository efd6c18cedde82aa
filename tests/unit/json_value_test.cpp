#include "base/json_value.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace tavro {
namespace {

TEST(JsonTruth, FollowsTheSharedRule) {
  for (const char* falsy : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(json_truth(Json::parse(falsy))) << falsy;
  }
  for (const char* truthy : {"true", "1", "-1", "0.5", "\"0\"", "\"false\"", "[0]", "{\"a\":0}"}) {
    EXPECT_TRUE(json_truth(Json::parse(truthy))) << truthy;
  }
}

TEST(JsonInteger, ReadsNumbersBooleansAndDecimalTexts) {
  struct Case {
    const char* json;
    int64_t value;
  } cases[] = {
      {"7", 7},     {"-7", -7},     {"2.9", 2},        {"-2.9", -2},  {"true", 1},
      {"false", 0}, {"\"42\"", 42}, {"\"  -3 \"", -3}, {"\"+5\"", 5}, {"\"007\"", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(json_integer(Json::parse(c.json)), c.value) << c.json;
}

TEST(JsonInteger, RejectsEverythingElse) {
  for (const char* bad : {"\"\"", "\"1.5\"", "\"1e3\"", "\"0x10\"", "\"- 1\"", "\"abc\"",
                          "\"99999999999999999999\"", "1e300"}) {
    EXPECT_THROW(json_integer(Json::parse(bad)), Failure) << bad;
  }
  for (const char* wrong : {"null", "[]", "{}"}) {
    try {
      json_integer(Json::parse(wrong));
      ADD_FAILURE() << wrong;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "TypeError");
    }
  }
}

}  // namespace
}  // namespace tavro
