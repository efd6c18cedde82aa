// The backend client's pure parts: encodings, content types, counts, and the behaviour config's
// conversion and checks.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "backend/behaviour_config.hpp"
#include "backend/daily_counts.hpp"
#include "backend/supabase_client.hpp"
#include "base/base64.hpp"
#include "base/errors.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

// Days are the user's calendar days: across a daylight-saving change one has 23 hours, and the
// month and year roll over where the calendar does.
// The local time zone for a scope; the process's own is back (and read again) at its end.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    env_.emplace("TZ", zone);
    tzset();
  }
  // env_ is reset before tzset so that tzset reads the restored TZ; a plain member would be
  // destroyed only after this body had run.
  ~LocalZone() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<testing::ScopedEnv> env_;
};

TEST(LocalDays, AreCalendarDaysInTheLocalZone) {
  // New York is UTC−5 in winter and UTC−4 in summer, so a local midnight falls at 05:00 or 04:00
  // UTC.
  const LocalZone zone("America/New_York");
  struct Case {
    std::time_t now;
    std::vector<std::array<const char*, 3>> days;  // date, start, end
  } cases[] = {
      // 2026-03-08 12:00 local (EDT from 02:00 that day)
      {1772985600,
       {{"2026-03-07", "2026-03-07T05:00:00+00:00", "2026-03-08T05:00:00+00:00"},
        {"2026-03-08", "2026-03-08T05:00:00+00:00", "2026-03-09T04:00:00+00:00"}}},
      // 2026-01-01 00:30 local: the day before is last year's
      {1767245400,
       {{"2025-12-31", "2025-12-31T05:00:00+00:00", "2026-01-01T05:00:00+00:00"},
        {"2026-01-01", "2026-01-01T05:00:00+00:00", "2026-01-02T05:00:00+00:00"}}},
  };
  for (const auto& c : cases) {
    // Two days, oldest first, ending with the day that holds `now`; on 2026-03-08 the clocks move
    // forward, so that day runs 05:00 to 04:00 UTC, 23 hours.
    const auto days = local_days(2, c.now);
    ASSERT_EQ(days.size(), c.days.size());
    for (size_t i = 0; i < days.size(); ++i) {
      EXPECT_EQ(days[i].date, c.days[i][0]);
      EXPECT_EQ(days[i].start_utc, c.days[i][1]);
      EXPECT_EQ(days[i].end_utc, c.days[i][2]);
    }
  }
  // Thirty days ending on 8 March: March 1–8 are 8 days and February 7–28 are 22 more, so the
  // first is 2026-02-07.
  EXPECT_EQ(local_days(30, 1772985600).front().date, "2026-02-07");
}

TEST(FormEncode, EncodesEveryByteButTheUnreserved) {
  EXPECT_EQ(form_encode({}), "");
  // '*' becomes %2A while '.' stays; ':' and '+' in the timestamp below are encoded too.
  EXPECT_EQ(form_encode({{"select", "*"}, {"order", "found_at.desc"}, {"limit", "100"}}),
            "select=%2A&order=found_at.desc&limit=100");
  EXPECT_EQ(form_encode({{"found_at", "gte.2025-03-01T08:00:00+00:00"}, {"select", "id"}}),
            "found_at=gte.2025-03-01T08%3A00%3A00%2B00%3A00&select=id");
  EXPECT_EQ(form_encode({{"id", "in.(\"12\",\"ab\")"}}), "id=in.%28%2212%22%2C%22ab%22%29");
  // A blank in a form becomes '+'; '~', '_' and '-' stay; '/' and each byte of the UTF-8 é are
  // percent-encoded in upper-case hex.
  EXPECT_EQ(form_encode({{"a b", "c~d_e-f/\xc3\xa9"}}), "a+b=c~d_e-f%2F%C3%A9");
}

TEST(ObjectNames, KeepFoldersAndQuoteTheRest) {
  // Unlike form_encode, '/' stays so that folders survive, and a blank becomes %20 rather than
  // '+'.
  EXPECT_EQ(quote_object_name("2025-03-01/my shot (1).png"), "2025-03-01/my%20shot%20%281%29.png");
  EXPECT_EQ(quote_object_name("caf\xc3\xa9+?#.jpg"), "caf%C3%A9%2B%3F%23.jpg");
}

TEST(MimeTypes, ByExtensionAsWrittenThenLowerCase) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"a.png", "image/png"},
               {"A.PNG", "image/png"},
               {"x.jpg", "image/jpeg"},
               {"x.JpEg", "image/jpeg"},
               {"noext", "application/octet-stream"},
               {"x.tavro", "application/octet-stream"},
               {"dir.v2/file", "application/octet-stream"}};
  // "x.JpEg" matches only after lower-casing; in "dir.v2/file" the dot belongs to the folder, so
  // the file has no extension.
  for (const auto& c : cases) EXPECT_EQ(guess_mime_type(c.name), c.type) << c.name;
}

TEST(ContentRange, TheTotalAfterTheLastSlash) {
  struct Case {
    std::optional<std::string> header;
    int64_t total;
  } cases[] = {{"0-0/57", 57}, {"*/0", 0}, {"0-0/*", 0},   {std::nullopt, 0},
               {"", 0},        {"12", 12}, {"0-0/ 9 ", 9}, {"0-0/x", 0}};
  // Text without a slash counts whole ("12"), blanks around the number are trimmed, and '*', a
  // non-number or a missing header all give 0.
  for (const auto& c : cases) EXPECT_EQ(total_from_content_range(c.header), c.total);
}

TEST(ErrorDetail, CutsCharactersNotBytes) {
  EXPECT_EQ(first_characters(std::string(1000, 'x'), 300).size(), 300U);
  std::string dashes;
  for (int i = 0; i < 400; ++i) dashes += "\xe2\x80\x94";
  // Each em dash is three UTF-8 bytes, so 300 characters are 900 bytes and no character is cut in
  // half.
  EXPECT_EQ(first_characters(dashes, 300).size(), 900U);
  EXPECT_EQ(first_characters("ab", 300), "ab");
}

TEST(Base64, SkipsNoiseAndRefusesBrokenPadding) {
  // Newlines and blanks inside the input are skipped.
  EXPECT_EQ(base64_decode("aGVs\nbG8g d29y bGQ="), "hello world");
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_encode("hello world"), "aGVsbG8gd29ybGQ=");
  const std::string bytes("\x00\xff\x10\x80", 4);
  EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  // Missing padding, a lone character, a character after '=' and too many '=' all throw Failure.
  for (const char* bad : {"aGVsbG8gd29ybGQ", "a", "aGVsbA=x", "aGVs==="}) {
    EXPECT_THROW(base64_decode(bad), Failure) << bad;
  }
}

TEST(FormatReal, WritesRealsAsPythonDoes) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{10.0, "10.0"},
               {0.45, "0.45"},
               {9.0, "9.0"},
               {1e16, "1e+16"},
               {1e15, "1000000000000000.0"},
               {1e-5, "1e-05"},
               {0.0001, "0.0001"},
               {-2.5, "-2.5"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1.5e300, "1.5e+300"},
               {123456.789, "123456.789"},
               {0.0, "0.0"}};
  // Integral values keep ".0"; the exponent form starts at 1e16 and below 1e-4, with at least two
  // exponent digits; the digits are the shortest that read back to the same double, hence
  // 0.30000000000000004.
  for (const auto& c : cases) EXPECT_EQ(format_real(c.value), c.text) << c.value;
}

TEST(BehaviourConfig, DefaultsAreTypedAndOrdered) {
  const Json d = config_defaults();
  // Defaults keep a fixed order, and floats stay floats even when integral, so dwell_max is
  // written as "9.0".
  ASSERT_EQ(d.size(), 25U);
  EXPECT_EQ(d.begin().key(), "dwell_min");
  EXPECT_TRUE(d["dwell_max"].is_number_float());
  EXPECT_EQ(json_text(d["dwell_max"]), "9.0");
  EXPECT_TRUE(d["swipe_jitter_px"].is_number_integer());
  EXPECT_EQ(d["carousel_capture"], true);
  EXPECT_EQ(d["like_niche_ads"], false);
  EXPECT_EQ((--d.end()).key(), "like_window_minutes");
}

TEST(BehaviourConfig, ConvertsByTypeAndDropsUnknownKeys) {
  struct Case {
    const char* fields;
    const char* converted;
  } cases[] = {
      {R"({"swipe_jitter_px": 30.5})", R"({"swipe_jitter_px":30})"},
      {R"({"swipe_jitter_px": 31.5})", R"({"swipe_jitter_px":32})"},
      {R"({"swipe_jitter_px": " 12 "})", R"({"swipe_jitter_px":12})"},
      {R"({"swipe_jitter_px": true})", R"({"swipe_jitter_px":1})"},
      {R"({"like_niche_ads": "false"})", R"({"like_niche_ads":true})"},
      {R"({"like_niche_ads": 0, "carousel_capture": ""})",
       R"({"carousel_capture":false,"like_niche_ads":false})"},
      {R"({"dwell_max": "1e1", "dwell_min": 3, "banana": 1})",
       R"({"dwell_min":3.0,"dwell_max":10.0})"},
      {R"({"id": 7})", "{}"},
      {R"({"dwell_min": " +2.5 "})", R"({"dwell_min":2.5})"},
      {R"({"dwell_min": "-1e-999"})", R"({"dwell_min":-0.0})"},
      {R"({"dwell_min": ".5", "dwell_max": "5."})", R"({"dwell_min":0.5,"dwell_max":5.0})"},
  };
  for (const auto& c : cases) {
    // Integers round half to even (30.5 → 30, 31.5 → 32) and take trimmed text or true as 1; a
    // boolean follows truthiness, so the text "false" is true; floats accept "1e1", ".5", "5." and
    // a '+', and "-1e-999" underflows to -0.0; unknown keys and id are dropped, and the output
    // follows the defaults' order, not the input's.
    EXPECT_EQ(json_text(convert_config_fields(Json::parse(c.fields))), c.converted) << c.fields;
  }
  for (const char* bad :
       {R"({"dwell_min": "fast"})", R"({"dwell_min": null})", R"({"swipe_jitter_px": [1]})",
        R"({"dwell_min": "0x10"})", R"({"dwell_min": "+-1"})", R"({"dwell_min": "1.5x"})",
        R"({"dwell_min": ""})", R"({"dwell_min": "1e"})"}) {
    // A field must be a whole decimal number, possibly with blanks around it: null, arrays, hex, a
    // doubled sign, trailing text, empty text and a bare exponent all throw.
    EXPECT_THROW(convert_config_fields(Json::parse(bad)), Failure) << bad;
  }
  Json infinite = Json::object();
  // Text that reads as infinity has no integer value, so an integer field refuses it.
  infinite["swipe_jitter_px"] = "inf";
  EXPECT_THROW(convert_config_fields(infinite), Failure);
}

TEST(BehaviourConfig, ReportsTheFirstPairOutOfOrder) {
  struct Case {
    const char* fields;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"dwell_min": 10, "dwell_max": 9})", "dwell_min must be \u2264 dwell_max (10.0 > 9.0)"},
      {R"({"long_pause_min": 70, "long_pause_max": 60})",
       "long_pause_min must be \u2264 long_pause_max (70 > 60)"},
      {R"({"carousel_delay_min": 3, "carousel_delay_max": 2.5, "dwell_min": 9.5, "dwell_max": 9})",
       "dwell_min must be \u2264 dwell_max (9.5 > 9.0)"},
      {R"({"dwell_min": 100})", std::nullopt},
      {R"({"dwell_min": 9, "dwell_max": 9})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Pairs are checked in a fixed order of their own, so dwell is reported before carousel_delay
    // whatever the input order; values print by type (10.0, 70); equal values pass, and a pair
    // with one side absent is not checked.
    EXPECT_EQ(check_config_pairs(convert_config_fields(Json::parse(c.fields))), c.error)
        << c.fields;
  }
}

}  // namespace
}  // namespace tavro
