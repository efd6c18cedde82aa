// The signing inspection's pure parts: identity listings, decoded profiles in both property-list
// forms, the three selection tiers, grading, and the texts of the discovery log.
#include "signing/signing.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/errors.hpp"
#include "signing/importer.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;

// The fixtures' dates count from this moment (tests/fixtures/profiles/make_fixtures.py).
const UtcTime NOW = UtcTime(std::chrono::sys_days(std::chrono::year{2026} / 3 / 1)) + 12h;

// Fractional days become a double count of seconds, cut to microseconds: 6.5 days is 561600
// seconds after NOW.
UtcTime days_from_now(double days) {
  return NOW + std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::duration<double>(days * 86400));
}

// TAVRO_FIXTURES is a path fixed at build time; the profile fixtures sit in its profiles folder.
std::string fixture_bytes(const std::string& file) {
  return testing::slurp(std::string(TAVRO_FIXTURES) + "/profiles/" + file);
}

// The file name doubles as the profile's path, so tests compare path with the fixture name plus
// its form.
std::optional<Profile> parse_fixture(const std::string& file) {
  return parse_profile(fixture_bytes(file), file);
}

// Both forms of every fixture: the XML one and the binary one.
const char* const FORMS[] = {".xml.plist", ".bin.plist"};

TEST(ParseProfile, ReadsEveryFieldFromBothForms) {
  struct Case {
    std::string fixture, name, team, app_id;
    std::optional<std::string> expiry, created_day;
    bool wildcard, wda;
  };
  // Every fixture's expected fields, which must be the same whichever form is read.
  const Case cases[] = {
      {"wda_later", "iOS Team Provisioning Profile: com.facebook.WebDriverAgentRunner.xctrunner",
       "Wendax Dev", "A1B2C3D4E5.com.facebook.WebDriverAgentRunner.xctrunner",
       "2026-03-04T12:00:00+00:00", "2026-02-25", false, true},
      // lower case in the app id still names WebDriverAgentRunner
      {"wda_twin", "Runner twin", "Wendax Dev",
       "a1b2c3d4e5.com.facebook.webdriveragentrunner.xctrunner", "2026-03-04T12:00:00+00:00",
       "2026-02-28", false, true},
      {"wild_valid", "iOS Team Provisioning Profile: *", "Wendax Dev", "A1B2C3D4E5.*",
       "2026-03-08T00:00:00+00:00", "2026-03-01", true, false},
      // a specific app id, but a name ending in ": *" (after trimming) marks a wildcard
      {"wild_by_name", "XC Ad Hoc: *  ", "Wendax Dev", "A1B2C3D4E5.com.example.specific",
       "2026-03-21T12:00:00+00:00", "2026-02-28", true, false},
      {"other_new", "Acme Blog", "Wendax Dev", "A1B2C3D4E5.com.acme.blog",
       "2026-09-17T12:00:00+00:00", "2026-02-27", false, false},
      // an empty TeamName gives way to the first TeamIdentifier
      {"team_id_only", "Team id only", "TEAMONLY42", "TEAMONLY42.com.acme.x",
       "2026-03-31T12:00:00+00:00", "2026-03-24", false, false},
      {"other_undated", "Undated", "Wendax Dev", "A1B2C3D4E5.com.acme.undated", std::nullopt,
       std::nullopt, false, false},
      {"quote_name", "Jo's WebDriverAgentRunner", "Jo \"JJ\" O'Neil", "A1B2C3D4E5.com.jo.wda",
       "2026-03-03T12:00:00+00:00", "2026-02-24", false, true},
  };
  for (const Case& c : cases) {
    for (const char* form : FORMS) {
      SCOPED_TRACE(c.fixture + form);
      const auto p = parse_fixture(c.fixture + form);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->path, c.fixture + form);
      EXPECT_EQ(p->name, c.name);
      EXPECT_EQ(p->team, c.team);
      EXPECT_EQ(p->app_id, c.app_id);
      // Both sides stay optional, so an undated profile must give nullopt, not some text.
      EXPECT_EQ(p->expiration ? std::optional(expiry_iso(*p->expiration)) : std::nullopt, c.expiry);
      // The creation time is compared only as its UTC calendar day.
      EXPECT_EQ(p->creation ? std::optional(utc_date(*p->creation)) : std::nullopt, c.created_day);
      EXPECT_EQ(p->is_wildcard, c.wildcard);
      EXPECT_EQ(p->matches_wda, c.wda);
    }
  }
}

TEST(ParseProfile, KeepsTheFractionOfASecondOnlyWhereThePropertyListHasOne) {
  // The binary form keeps a quarter second, while the XML form carries no fraction and prints
  // none.
  EXPECT_EQ(expiry_iso(*parse_fixture("fraction.bin.plist")->expiration),
            "2026-03-02T12:00:00.250000+00:00");
  EXPECT_EQ(expiry_iso(*parse_fixture("fraction.xml.plist")->expiration),
            "2026-03-02T12:00:00+00:00");
}

TEST(ParseProfile, WhatIsNotAPropertyListIsUnreadable) {
  for (const char* file : {"truncated.bin.plist", "truncated.xml.plist", "garbage.plist"}) {
    EXPECT_FALSE(parse_fixture(file).has_value()) << file;
  }
  // Unreadable input gives an empty result instead of throwing, unlike a readable list of the
  // wrong shape.
  EXPECT_FALSE(parse_profile("", "empty").has_value());
  // Newer libplist also reads JSON and OpenStep text; no profile comes in those forms.
  for (const char* text :
       {R"({"Name": "WDA", "TeamName": "Jo"})", "{ Name = WDA; TeamName = Jo; }"}) {
    EXPECT_FALSE(parse_profile(text, "text").has_value()) << text;
  }
  const std::string whole = fixture_bytes("wild_valid.bin.plist");
  // Cutting after eight bytes or dropping only the last byte must both leave a file that can't be
  // read.
  for (size_t cut : {size_t{8}, whole.size() - 1}) {
    EXPECT_FALSE(parse_profile(whole.substr(0, cut), "cut").has_value()) << cut;
  }
}

TEST(ParseProfile, ADateKeyHoldingAnythingButADateGivesNoDate) {
  const auto p = parse_fixture("text_date.xml.plist");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->expiration.has_value());
  // Only the bad date is dropped; the rest of the profile still loads.
  EXPECT_TRUE(p->creation.has_value());
}

TEST(ParseProfile, TheTeamComesFromTheNameElseTheFirstIdentifierAndAWrongKindIsUnreadable) {
  // Wraps the given keys in a minimal XML plist that has a Name, and gives the team, or nullopt
  // when the profile is unreadable.
  const auto team = [](const std::string& keys) -> std::optional<std::string> {
    const auto p = parse_profile(
        "<plist version=\"1.0\"><dict><key>Name</key><string>n</string>" + keys + "</dict></plist>",
        "p.mobileprovision");
    if (!p) return std::nullopt;
    return p->team;
  };
  const std::string ids = "<key>TeamIdentifier</key><array><string>AB12</string></array>";
  EXPECT_EQ(team("<key>TeamName</key><string>Jo</string>" + ids), "Jo");
  EXPECT_EQ(team("<key>TeamName</key><string></string>" + ids), "AB12");
  EXPECT_EQ(team(ids), "AB12");
  // An empty identifier list, or no team keys at all, gives an empty team rather than an
  // unreadable profile.
  EXPECT_EQ(team("<key>TeamIdentifier</key><array/>"), "");
  EXPECT_EQ(team(""), "");
  // The identifiers are not read when the name decides, whatever they hold.
  EXPECT_EQ(team("<key>TeamName</key><string>Jo</string><key>TeamIdentifier</key><true/>"), "Jo");
  // A TeamName that is a number, an identifier that is a bare string, and a list holding a number
  // each make the profile unreadable.
  for (const std::string& odd : {"<key>TeamName</key><integer>7</integer>" + ids,
                                 std::string("<key>TeamIdentifier</key><string>AB12</string>"),
                                 std::string("<key>TeamIdentifier</key><array><integer>1</integer>"
                                             "</array>")}) {
    EXPECT_EQ(team(odd), std::nullopt) << odd;
  }
}

TEST(ParseProfile, AnUnexpectedShapeFailsNamingTheFile) {
  // These files parse as property lists but have the wrong shape, so a TypeError that names the
  // file is expected instead of an empty result.
  for (const char* file :
       {"top_array.xml.plist", "entitlements_text.bin.plist", "numeric_name.xml.plist"}) {
    try {
      parse_fixture(file);
      // ADD_FAILURE, unlike FAIL, lets the loop go on to the other files.
      ADD_FAILURE() << file << " was accepted";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "TypeError") << file;
      EXPECT_NE(std::string(f.what()).find(file), std::string::npos) << f.what();
    }
  }
}

// --- the three tiers -----------------------------------------------------------------------------

struct TierCase {
  const char* what;
  std::vector<std::string> scanned;  // fixtures, in scan order
  double now_days;                   // "now", in days from the fixtures' NOW
  // Fixture name without its form suffix, or nullopt when nothing should be chosen.
  std::optional<std::string> chosen;
  // Tier that picked the profile: "name", "wildcard" or "fallback"; empty when nothing is chosen.
  std::string matched_by;
  // The chosen profile's grade at the case's "now", as wire text.
  std::string state;
  std::vector<std::string> log;  // what the selection itself logs
};

// The selection logs these exact texts, so a change in wording breaks the expected logs.
const std::string WILDCARD_LINE = "no WDA-named profile; falling back to wildcard";
const std::string FALLBACK_LINE = "no WDA/wildcard profile; falling back to newest valid profile";

// The tiers are checked in order: any WebDriverAgent profile, even an expired one, beats any
// wildcard, and any wildcard beats the newest valid other profile. Within a tier a later expiry or
// a later issue decides, and a tie keeps the profile scanned first.
const TierCase TIER_CASES[] = {
    {"an expired WebDriverAgent profile beats a valid wildcard one",
     {"wild_valid", "wda_expired"},
     0,
     "wda_expired",
     "name",
     "expired",
     {}},
    {"the later expiration wins among WebDriverAgent profiles",
     {"wda_expired", "wda_later"},
     0,
     "wda_later",
     "name",
     "warn",
     {}},
    {"equal expirations: the one scanned first",
     {"wda_twin", "wda_later"},
     0,
     "wda_twin",
     "name",
     "warn",
     {}},
    {"equal expirations, the other order",
     {"wda_later", "wda_twin"},
     0,
     "wda_later",
     "name",
     "warn",
     {}},
    {"only expired wildcards: the most recently issued",
     {"wild_expired_old", "wild_expired_new", "other_expired"},
     0,
     "wild_expired_new",
     "wildcard",
     "expired",
     {WILDCARD_LINE}},
    {"valid wildcards: the most recently issued",
     {"wild_by_name", "wild_valid"},
     0,
     "wild_valid",
     "wildcard",
     "warn",
     {WILDCARD_LINE}},
    {"a valid wildcard beats a more recently issued expired one",
     {"wild_valid", "wild_by_name"},
     7,
     "wild_by_name",
     "wildcard",
     "ok",
     {WILDCARD_LINE}},
    {"a name ending in \": *\" counts as a wildcard",
     {"other_new", "wild_by_name"},
     0,
     "wild_by_name",
     "wildcard",
     "ok",
     {WILDCARD_LINE}},
    {"no WebDriverAgent or wildcard profile: the newest valid one",
     {"other_old", "other_new", "other_expired"},
     0,
     "other_new",
     "fallback",
     "ok",
     {FALLBACK_LINE}},
    {"only expired or undated other profiles: nothing",
     {"other_expired", "other_undated"},
     0,
     std::nullopt,
     "",
     "",
     {}},
    {"no profiles at all: nothing", {}, 0, std::nullopt, "", "", {}},
};

TEST(SelectProfile, FollowsTheTiersInBothForms) {
  for (const TierCase& c : TIER_CASES) {
    for (const char* form : FORMS) {
      SCOPED_TRACE(std::string(c.what) + form);
      std::vector<Profile> profiles;
      // Profiles keep the scan order because ties go to the earlier one.
      for (const auto& name : c.scanned) profiles.push_back(*parse_fixture(name + form));
      const UtcTime now = days_from_now(c.now_days);
      DiscoveryLog log;
      const auto chosen = select_profile(profiles, now, log);
      // The name tier logs nothing; each weaker tier logs one line.
      EXPECT_EQ(log.lines(), c.log);
      ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
      if (!chosen) continue;
      EXPECT_EQ(chosen->profile->path, *c.chosen + form);
      EXPECT_EQ(chosen->matched_by, c.matched_by);
      // wire_text turns the state into its text through the PROFILE_STATES table.
      EXPECT_EQ(wire_text(PROFILE_STATES, grade_profile(*chosen->profile, now).state), c.state);
      // Only the wildcard and fallback tiers add a note.
      EXPECT_EQ(chosen->note.has_value(), c.matched_by != "name");
    }
  }
}

TEST(SelectProfile, TheNotesExplainTheWeakerTiers) {
  DiscoveryLog log;
  // The wildcard note quotes the chosen profile's app id.
  const auto wildcard = select_profile({*parse_fixture("wild_valid.xml.plist")}, NOW, log);
  EXPECT_EQ(wildcard->note,
            "No WebDriverAgentRunner-specific profile found \u2014 using the team wildcard "
            "profile (A1B2C3D4E5.*), which signs WebDriverAgent.");
  const auto fallback = select_profile({*parse_fixture("other_new.xml.plist")}, NOW, log);
  EXPECT_EQ(fallback->note,
            "No WebDriverAgent or wildcard profile found \u2014 showing the most "
            "recently-issued valid profile as a best guess. If WebDriverAgent is running, this "
            "is likely the one signing it.");
}

// Grades wild_valid at times set by the days left before its expiry.
TEST(GradeProfile, CountsWholeDaysTowardZero) {
  // wild_valid expires 6.5 days after the fixtures' NOW.
  const struct {
    double days_left;
    const char* state;
    int64_t days;
  } cases[] = {
      {7.5, "ok", 7},    {7.0, "warn", 7},     {6.2, "warn", 6},      {0.0001, "warn", 0},
      {0, "expired", 0}, {-0.5, "expired", 0}, {-1.5, "expired", -1},
  };
  for (const char* form : FORMS) {
    const Profile p = *parse_fixture(std::string("wild_valid") + form);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.days_left) + form);
      // Now is 6.5 minus the days left, counted from NOW. With 7.0 days left, now is half a day
      // before NOW and the state is warn, so ok needs more than seven days. With 0.0001 days left
      // the state is warn with 0, and -1.5 gives -1 because the count is cut toward zero.
      const Grade g = grade_profile(p, days_from_now(6.5 - c.days_left));
      EXPECT_EQ(wire_text(PROFILE_STATES, g.state), c.state);
      EXPECT_EQ(g.days_remaining, c.days);
    }
  }
  const Grade undated = grade_profile(*parse_fixture("other_undated.xml.plist"), NOW);
  EXPECT_EQ(undated.state, ProfileState::expired);
  // A profile without an expiry counts as expired and has no day count.
  EXPECT_EQ(undated.days_remaining, std::nullopt);
}

// --- texts ---------------------------------------------------------------------------------------

TEST(QuotedLiteral, QuotesAndEscapesLikeTheLogExpects) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"Jo's", "\"Jo's\""},                          // a single quote: double quotes
      {"Jo \"JJ\" O'Neil", "'Jo \"JJ\" O\\'Neil'"},  // both: single, escaped
      {"say \"hi\"", "'say \"hi\"'"},                // only double quotes: single
      {"a\\b", "'a\\\\b'"},                          // backslash doubled
      {"t\tn\nr\r", "'t\\tn\\nr\\r'"},               // the three named escapes
      {"\x01\x7f", "'\\x01\\x7f'"},                  // other control characters
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xf0\x9f\x98\x80'"},  // printable: as is
      {"nb\xc2\xa0sp", "'nb\\xa0sp'"},                                     // U+00A0, a separator
      {"zw\xe2\x80\x8bsp", "'zw\\u200bsp'"},  // U+200B, a format character
      {"\xee\x80\x80", "'\\ue000'"},          // private use
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},  // a tag character
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quoted_literal(text), quoted) << text;
}

TEST(ExpiryIso, WritesUtcWithTheOffsetAndAFractionOnlyWhenThereIsOne) {
  EXPECT_EQ(expiry_iso(NOW), "2026-03-01T12:00:00+00:00");
  // A fraction appears only when the microseconds are not zero, and then with all six digits.
  EXPECT_EQ(expiry_iso(NOW + 5s + 7us), "2026-03-01T12:00:05.000007+00:00");
  // The year is padded to four digits.
  EXPECT_EQ(expiry_iso(UtcTime(std::chrono::sys_days(std::chrono::year{999} / 12 / 31))),
            "0999-12-31T00:00:00+00:00");
  // One microsecond before midnight still falls on the same UTC day.
  EXPECT_EQ(utc_date(NOW + 12h - 1us), "2026-03-01");
}

TEST(FoundLine, TagsQuotesAndValidity) {
  const auto line = [](const char* file, double now_days) {
    // Builds one log line for a fixture, graded at the given number of days from NOW.
    return found_line(*parse_fixture(file), days_from_now(now_days));
  };
  EXPECT_EQ(line("quote_name.xml.plist", 0),
            "  found [WDA-match] name=\"Jo's WebDriverAgentRunner\" app-id=A1B2C3D4E5.com.jo.wda "
            "exp=2026-03-03 (valid)");
  // At 6.5 days now is exactly the expiry, which already counts as EXPIRED.
  EXPECT_EQ(line("wild_valid.bin.plist", 6.5),
            "  found [wildcard] name='iOS Team Provisioning Profile: *' app-id=A1B2C3D4E5.* "
            "exp=2026-03-08 (EXPIRED)");
  EXPECT_EQ(line("other_undated.bin.plist", 0),
            "  found [other] name='Undated' app-id=A1B2C3D4E5.com.acme.undated exp=no-expiry "
            "(EXPIRED)");
}

TEST(ParseIdentities, ReadsNamesAfterFingerprintsElseEveryQuotedText) {
  // Fingerprints count only in upper-case hex. The third line repeats the first and still appears,
  // so duplicates are kept.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"  1) 4A1B2C3D4E5F60718293A4B5C6D7E8F901234567 \"Apple Development: Jo (ABCDE12345)\"\n"
       "  2) 0123456789ABCDEF0123456789ABCDEF01234567 \"Apple Distribution: Jo's \xe2\x80\x94 "
       "Co (ABCDE12345)\"\n"
       "  3) 4A1B2C3D4E5F60718293A4B5C6D7E8F901234567 \"Apple Development: Jo (ABCDE12345)\"\n"
       "     3 valid identities found\n",
       {"Apple Development: Jo (ABCDE12345)",
        "Apple Distribution: Jo's \xe2\x80\x94 Co (ABCDE12345)",
        "Apple Development: Jo (ABCDE12345)"}},
      // fingerprints take precedence over other quoted texts on the same lines
      {"Policy \"codesigning\"\n  1) ABCDEF0123 \"Apple Development: A\" \"extra\"\n",
       {"Apple Development: A"}},
      // no fingerprints (or lower-case ones): every quoted text, left to right
      {"  1) \"Alpha\"\n  2) \"Beta\" (\"Gamma\")\n", {"Alpha", "Beta", "Gamma"}},
      {"  1) abcdef0123 \"lower\"\n", {"lower"}},
      {"     0 valid identities found\n", {}},
      {"", {}},
  };
  for (const auto& [listing, names] : cases) EXPECT_EQ(parse_identities(listing), names) << listing;
}

TEST(ProfileDirs, OlderXcodeFolderFirst) {
  // Both folders are built under the given home with no check that they exist, the older Xcode
  // folder first.
  EXPECT_EQ(profile_dirs("/Users/jo"),
            (std::vector<std::string>{
                "/Users/jo/Library/MobileDevice/Provisioning Profiles",
                "/Users/jo/Library/Developer/Xcode/UserData/Provisioning Profiles"}));
}

// --- the importer's pure parts ------------------------------------------------------------------

TEST(SigningTeamId, IsTheAppIdUpToTheFirstDot) {
  // The team is the app id up to its first dot, or the whole id when it has no dot; a leading dot
  // gives an empty team.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"A1B2C3D4E5.*", "A1B2C3D4E5"},
      {"A1B2C3D4E5.com.x.y", "A1B2C3D4E5"},
      {"NODOTS", "NODOTS"},
      {".com.x", ""},
      {"", ""},
      {std::nullopt, ""},  // no profile chosen
  };
  for (const auto& [app_id, team] : cases) {
    SigningStatus status;
    if (app_id) {
      Profile p;
      p.app_id = *app_id;
      // Only the app id matters here; the grade, tier and note are placeholder values.
      status.chosen = ChosenProfile{p, {ProfileState::ok, 30}, "name", std::nullopt};
    }
    EXPECT_EQ(signing_team_id(status), team) << app_id.value_or("(none)");
  }
}

}  // namespace
}  // namespace tavro
