// A WebDriverAgent screenshot answer read into the preview's frame: what a parse into a tree
// would take, the Base64 passed through byte for byte, and every other answer refused by kind.
#include "supervision/preview.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/errors.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"

namespace tavro {
namespace {

// Every frame is this prefix followed by the value, exactly as the answer holds it once its
// escapes are read.
const std::string PREFIX = "data:image/png;base64,";

// Only the top-level "value" member counts; with two, the last wins, as a JSON tree keeps it. A
// leading byte order mark is skipped, and an empty text gives the bare prefix.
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
  // Steps through the 64-letter alphabet by seven, which visits every letter since 7 and 64 share
  // no factor, until about 2.7 million characters; the frame must keep that length and every byte.
  for (size_t i = 0; base64.size() < 2'700'000; ++i) base64.push_back(alphabet[(i * 7) % 64]);
  base64 += "==";
  const std::string frame = frame_from_answer("{\"value\":\"" + base64 + "\",\"sessionId\":null}");
  EXPECT_EQ(frame.size(), PREFIX.size() + base64.size());
  EXPECT_TRUE(frame == PREFIX + base64);  // not EXPECT_EQ: a mismatch would print megabytes
}

// The checks run in order: UTF-8 first, then JSON syntax, then a top-level object holding "value",
// then the value's type. "cut inside a sequence" is both bad UTF-8 and bad JSON and reports UTF-8.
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
  // An answer that is accepted fails the test; a Failure is checked for its kind and words, and
  // any other exception escapes and fails the test too.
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

// The answer as a parse into a tree reads it: the frame, or the failure's kind and words.
std::string read_by_tree(const std::string& body) {
  // The reference reading makes the same checks in the same order, but with a full parse into a
  // JSON tree.
  if (!is_valid_utf8(body)) return "ValueError: the screenshot answer is not UTF-8 text";
  // With exceptions off, a parse error yields a discarded value instead of throwing.
  const Json answer = Json::parse(body, nullptr, false);
  if (answer.is_discarded()) return "ValueError: the screenshot answer is not JSON";
  // Anything that is not an object, or an object without a top-level "value", gets the no-value
  // error.
  if (!answer.is_object() || !answer.contains("value")) {
    return "ValueError: the screenshot answer has no value";
  }
  if (!answer["value"].is_string()) return "TypeError: the screenshot value is not a text";
  return PREFIX + answer["value"].get<std::string>();
}

// Turns the reader's failure into the same "Kind: words" text, so both readings compare as
// strings.
std::string read_as_answered(const std::string& body) {
  try {
    return frame_from_answer(body);
  } catch (const Failure& f) {
    return f.kind() + ": " + f.what();
  }
}

// Answers damaged at random with the bytes that matter to JSON and UTF-8 (quotes, escapes,
// brackets, control and non-ASCII bytes) must read exactly as the tree reads them.
TEST(FrameFromAnswer, ReadsDamagedAnswersAsATreeDoes) {
  // The seeds cover a nested "value", escapes in names and values, and non-ASCII text beside
  // numbers and literals.
  const std::string seeds[] = {
      R"({"value":"iVBORw0KGgoAAAANSUhEUgAA","sessionId":null})",
      R"({"sessionId":"AB12","value":"QUJDREVG","x":[1,{"value":"no"}]})",
      R"({"value":"a\"b\\c\u00e9","k\u0065y":"plain text"})",
      "{\"value\":\"caf\xC3\xA9 QUJD\",\"n\":-1.5e3,\"t\":true}",
  };
  // Bytes that matter to JSON and UTF-8: quotes, a backslash, brackets, separators, a control
  // byte, a valid two-byte sequence, a stray byte, and a few letters.
  const std::string bytes = "\"\\{}[]:,u0 \x01\xC3\xA9\xFFnxe";
  // A fixed seed makes every run make the same edits, so any failure repeats.
  std::mt19937 random(20240611);
  for (const std::string& seed : seeds) {
    // There are 600 rounds for each of four seeds, which gives 2400 damaged answers.
    for (int round = 0; round < 600; ++round) {
      std::string body = seed;
      // Each body gets one to three edits, each an insert, a removal or a replacement at a random
      // place.
      for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
        // The position may equal the size, so an insert can land at the end; a removal or
        // replacement there is skipped.
        const size_t at = random() % (body.size() + 1);
        const char byte = bytes[random() % bytes.size()];
        switch (random() % 3) {
          case 0:
            body.insert(at, 1, byte);
            break;
          case 1:
            if (at < body.size()) body.erase(at, 1);
            break;
          default:
            if (at < body.size()) body[at] = byte;
        }
      }
      // ASSERT stops at the first disagreement and prints the body that caused it.
      ASSERT_EQ(read_as_answered(body), read_by_tree(body)) << body;
    }
  }
}

}  // namespace
}  // namespace tavro
