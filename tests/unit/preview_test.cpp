// A WebDriverAgent screenshot answer read into the preview's frame: what a parse into a tree
// would take, the Base64 passed through byte for byte, and every other answer refused by kind.
#include "supervision/preview.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.hpp"
#include "base/json_value.hpp"

namespace tavro {
namespace {

const std::string PREFIX = "data:image/png;base64,";

TEST(FrameFromAnswer, TakesTheTopLevelTextValueAsATreeWould) {
  const struct {
    const char* what;
    std::string body;
    std::string value;
  } cases[] = {
      {"WebDriverAgent's own layout",
       "{\n  \"value\" : \"iVBORw0KGgo=\",\n  \"sessionId\" : null\n}", "iVBORw0KGgo="},
      {"a value nested deeper does not count", R"({"sessionId":{"value":1},"value":"QUJD"})",
       "QUJD"},
      {"escapes are read", R"({"value":"a\/b\u00e9\n"})", "a/b\xC3\xA9\n"},
      {"the last of two values, as in a tree", R"({"value":1,"value":"QQ=="})", "QQ=="},
      {"a byte order mark first", "\xEF\xBB\xBF{\"value\":\"QQ==\"}", "QQ=="},
      {"an empty text", R"({"value":""})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_from_answer(c.body), PREFIX + c.value) << c.what;
  }
}

TEST(FrameFromAnswer, AFullSizeFramePassesThroughByteForByte) {
  std::string base64;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; base64.size() < 2'700'000; ++i) base64.push_back(alphabet[(i * 7) % 64]);
  base64 += "==";
  const std::string frame = frame_from_answer("{\"value\":\"" + base64 + "\",\"sessionId\":null}");
  EXPECT_EQ(frame.size(), PREFIX.size() + base64.size());
  EXPECT_TRUE(frame == PREFIX + base64);  // not EXPECT_EQ: a mismatch would print megabytes
}

TEST(FrameFromAnswer, RefusesOtherAnswersByKind) {
  const struct {
    const char* what;
    std::string body;
    const char* kind;
    const char* text;
  } cases[] = {
      {"a stray byte", "\xFF{\"value\":\"QQ==\"}", "ValueError",
       "the screenshot answer is not UTF-8 text"},
      {"a broken sequence in the value", "{\"value\":\"\xC3\x28\"}", "ValueError",
       "the screenshot answer is not UTF-8 text"},
      {"an overlong encoding", "{\"value\":\"\xC0\xAF\"}", "ValueError",
       "the screenshot answer is not UTF-8 text"},
      {"an encoded surrogate", "{\"value\":\"\xED\xA0\x80\"}", "ValueError",
       "the screenshot answer is not UTF-8 text"},
      {"cut inside a sequence", "{\"value\":\"\xE2\x82", "ValueError",
       "the screenshot answer is not UTF-8 text"},
      {"empty", "", "ValueError", "the screenshot answer is not JSON"},
      {"a web page", "<html>busy</html>", "ValueError", "the screenshot answer is not JSON"},
      {"cut short", R"({"value":"QQ==")", "ValueError", "the screenshot answer is not JSON"},
      {"something after it", R"({"value":"QQ=="} x)", "ValueError",
       "the screenshot answer is not JSON"},
      {"a control character in the text", "{\"value\":\"a\x01\"}", "ValueError",
       "the screenshot answer is not JSON"},
      {"an array", R"([{"value":"QQ=="}])", "ValueError", "the screenshot answer has no value"},
      {"a text", R"("value")", "ValueError", "the screenshot answer has no value"},
      {"another name", R"({"Value":"QQ=="})", "ValueError", "the screenshot answer has no value"},
      {"only nested", R"({"x":{"value":"QQ=="}})", "ValueError",
       "the screenshot answer has no value"},
      {"null", R"({"value":null})", "TypeError", "the screenshot value is not a text"},
      {"a number", R"({"value":1})", "TypeError", "the screenshot value is not a text"},
      {"an object", R"({"value":{"png":"QQ=="}})", "TypeError",
       "the screenshot value is not a text"},
      {"an array value", R"({"value":["QQ=="]})", "TypeError",
       "the screenshot value is not a text"},
      {"a text, then null", R"({"value":"QQ==","value":null})", "TypeError",
       "the screenshot value is not a text"},
  };
  for (const auto& c : cases) {
    try {
      frame_from_answer(c.body);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), c.kind) << c.what;
      EXPECT_STREQ(f.what(), c.text) << c.what;
    }
  }
}

}  // namespace
}  // namespace tavro
