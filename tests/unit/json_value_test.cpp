/*
 * Pins down the conversions from Json values: which values json_truth treats as false, which
 * inputs json_integer accepts, and the two kinds of Failure it throws. It also fixes json_text's
 * output, which must match nlohmann's dump byte for byte at each indent and ASCII setting.
 * json_text must also replace invalid UTF-8 and copy very large text members whole.
 */
#include "base/json_value.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

namespace tavro {
namespace {

TEST(JsonTruth, FollowsTheSharedRule) {
  // Zero, null, false, empty text and empty containers are falsy. The content of a text is never
  // looked at, so "0" and "false" are truthy.
  for (const char* falsy : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(json_truth(Json::parse(falsy))) << falsy;
  }
  for (const char* truthy : {"true", "1", "-1", "0.5", "\"0\"", "\"false\"", "[0]", "{\"a\":0}"}) {
    EXPECT_TRUE(json_truth(Json::parse(truthy))) << truthy;
  }
}

// Reals are cut toward zero (2.9 gives 2, -2.9 gives -2). Texts are trimmed and then read as an
// optional sign followed by decimal digits, so "  -3 " gives -3 and "007" gives 7.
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
  // Texts that are not plain decimal integers or that overflow int64, and reals outside its range,
  // all throw Failure.
  for (const char* bad : {"\"\"", "\"1.5\"", "\"1e3\"", "\"0x10\"", "\"- 1\"", "\"abc\"",
                          "\"99999999999999999999\"", "1e300"}) {
    EXPECT_THROW(json_integer(Json::parse(bad)), Failure) << bad;
  }
  // Values of the wrong type must throw a Failure whose kind is TypeError, which sets them apart
  // from the malformed values above.
  for (const char* wrong : {"null", "[]", "{}"}) {
    try {
      json_integer(Json::parse(wrong));
      ADD_FAILURE() << wrong;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "TypeError");
    }
  }
}

// json_text copies text members that need no escaping as they are; everything else must come out
// exactly as nlohmann's own dump writes it, and read back to the same value.
TEST(JsonText, WritesWhatDumpWrites) {
  const Json cases[] = {
      {{"ok", true}, {"frame", "data:image/png;base64,iVBORw0KGgo+/9="}},
      {{"text", "quote \" backslash \\ line\n tab\t \u00e9 \u2713 \x7f \x01 end"},
       {"n", 1},
       {"f", 2.5},
       {"neg", -3},
       {"big", UINT64_MAX},
       {"none", nullptr},
       {"list", {1, "x\n", {{"value", "y"}}}},
       {"inner", {{"k", "v"}, {"q", "\""}}},
       {"empty_object", Json::object()},
       {"empty_list", Json::array()},
       {"empty_text", ""}},
      {{"a\"b", 1}, {"\u00e9", 2}, {"tab\tkey", "plain"}},
      Json::object(),
      Json::array({1, "two"}),
      "a lone text",
      42,
  };
  for (const Json& v : cases) {
    EXPECT_EQ(json_text(v), v.dump()) << v.dump();
    // The third argument asks for ASCII-only output, so non-ASCII characters must be escaped
    // exactly as dump escapes them.
    EXPECT_EQ(json_text(v, -1, true), v.dump(-1, ' ', true)) << v.dump();
    EXPECT_EQ(json_text(v, 2), v.dump(2)) << v.dump();
    EXPECT_EQ(Json::parse(json_text(v)), v) << v.dump();
  }
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacters) {
  // Each invalid byte, whether in a value or in a key, becomes one replacement character, and the
  // valid byte after it is kept.
  const Json v = {{"ok", true}, {"line", "bad \xC3\x28 byte"}, {"\xFF", 1}};
  EXPECT_EQ(json_text(v), "{\"ok\":true,\"line\":\"bad \xEF\xBF\xBD( byte\",\"\xEF\xBF\xBD\":1}");
}

TEST(JsonText, AFrameIsCopiedWhole) {
  std::string frame = "data:image/jpeg;base64,";
  while (frame.size() < 3'000'000) frame += "/9j/4AAQSkZJRgABAQAAAQABAAD+";
  // The frame is about three million bytes long. Comparing inside EXPECT_TRUE keeps a failure from
  // printing both huge strings.
  const std::string text = json_text({{"ok", true}, {"seq", 7}, {"frame", frame}});
  EXPECT_TRUE(text == "{\"ok\":true,\"seq\":7,\"frame\":\"" + frame + "\"}");
}

}  // namespace
}  // namespace tavro
