/*
 * Checks how an options JSON becomes a ToolLaunch for each tool: its run name, its script and its
 * ordered command-line arguments, including which values are dropped, replaced or rejected. It
 * also requires every RunName to have a script and a distinct title, and ad run records to read
 * their counts with zero defaults. Log tails must split on any line ending, and log file names
 * must not lead out of the log folder.
 */
#include "runs/launchers.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/errors.hpp"

namespace tavro {
namespace {

using Strings = std::vector<std::string>;

TEST(AdFinderLaunch, BuildsTheArgumentsInOrder) {
  struct Case {
    const char* opts;
    Strings args;
  } cases[] = {
      {"{}", {"--udid", "U1"}},
      {R"({"target_ads": 12.9, "max_videos": " 7 "})",
       {"--udid", "U1", "--target-ads", "12", "--max-videos", "7"}},
      {R"({"target_ads": -3, "max_videos": "0"})", {"--udid", "U1"}},
      {R"({"niche_only": 1, "upload": true, "smart_filter": "yes", "target_ads": true})",
       {"--udid", "U1", "--target-ads", "1", "--upload", "--smart-filter", "--niche-only"}},
      {R"({"upload": false, "smart_filter": 0, "niche_only": "", "target_ads": null})",
       {"--udid", "U1"}},
  };
  for (const auto& c : cases) {
    const ToolLaunch l = ad_finder_launch(Json::parse(c.opts), "U1");
    EXPECT_EQ(l.run_name, RunName::ad_finder);
    EXPECT_EQ(l.script, "tavro_ad_finder.py");
    EXPECT_EQ(l.args, c.args) << c.opts;
  }
}

TEST(CodeGrabberLaunch, BuildsTheArgumentsAndRunName) {
  struct Case {
    const char* opts;
    RunName run_name;
    Strings args;
  } cases[] = {
      {"{}", RunName::code_grabber, {"--duration", "60"}},
      {R"({"duration": 180})", RunName::code_grabber, {"--duration", "60"}},
      {R"({"duration": "90"})", RunName::code_grabber, {"--duration", "60"}},
      {R"({"duration": 7})", RunName::code_grabber, {"--duration", "7"}},
      {R"({"duration": "365"})", RunName::code_grabber, {"--duration", "365"}},
      {R"({"duration": 30.5, "from_profile": 1, "upload": 1, "wait_for_post": "5",
           "note": "  a \"quoted\" note  "})",
       RunName::code_grabber,
       {"--duration", "30", "--from-profile", "--upload", "--wait-for-post", "5", "--note",
        "a \"quoted\" note"}},
      {R"({"note": "   ", "wait_for_post": -1})", RunName::code_grabber, {"--duration", "60"}},
      {R"({"debug_screen": true, "note": null})",
       RunName::debug_screen,
       {"--duration", "60", "--debug-screen"}},
  };
  for (const auto& c : cases) {
    const ToolLaunch l = code_grabber_launch(Json::parse(c.opts));
    EXPECT_EQ(l.run_name, c.run_name) << c.opts;
    EXPECT_EQ(l.script, "tavro_code_grabber.py");
    EXPECT_EQ(l.args, c.args) << c.opts;
  }
}

// A run added to RunName without its script or title would start nothing and be called "".
TEST(Launchers, EveryRunHasAScriptAndADistinctTitle) {
  std::set<std::string> titles;
  for (const auto& row : RUN_NAMES) {
    EXPECT_NE(run_script(row.value), "") << row.text;
    EXPECT_NE(run_title(row.value), "") << row.text;
    titles.insert(run_title(row.value));
  }
  // Equal sizes mean no two runs share a title, because the set keeps each title only once.
  EXPECT_EQ(titles.size(), RUN_NAMES.size());
}

TEST(Launchers, RejectUnreadableOptions) {
  // Texts that are not integers, a list where a count belongs, and null or list options must all
  // throw instead of building a launch.
  for (const char* bad : {R"({"target_ads": "ten"})", R"({"max_videos": "1.5"})",
                          R"({"max_videos": [1]})", "null", "[]"}) {
    EXPECT_THROW(ad_finder_launch(Json::parse(bad), "U"), Failure) << bad;
  }
  for (const char* bad :
       {R"({"duration": "long"})", R"({"note": 5})", R"({"wait_for_post": {"n": 1}})"}) {
    EXPECT_THROW(code_grabber_launch(Json::parse(bad)), Failure) << bad;
  }
}

TEST(AdRunRecord, ReadsIntegersWithDefaults) {
  // With no result object every count defaults to 0, and the time is kept as given, fraction
  // included.
  const Json r = ad_run_record(nullptr, 1700000000.5);
  EXPECT_EQ(json_text(r), R"({"at":1700000000.5,"ads":0,"seconds":0,"videos":0})");
  // "3", 61.9 and true read as 3, 61 and 1, and the time 1 is written as 1.0 because it stays a
  // real.
  EXPECT_EQ(
      ad_run_record(Json::parse(R"({"ads": "3", "seconds": 61.9, "videos": true})"), 1).dump(),
      R"({"at":1.0,"ads":3,"seconds":61,"videos":1})");
  EXPECT_THROW(ad_run_record(Json::parse(R"({"ads": "many"})"), 1), Failure);
}

TEST(LogTail, KeepsTheLastLinesWhateverTheLineEnds) {
  // CR LF, a lone CR and LF each end a line, and a final line with no ending still counts.
  EXPECT_EQ(tail_lines("a\r\nb\rc\nd", 2000), (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(tail_lines("a\nb\nc\n", 2), (Strings{"b", "c"}));
  // An invalid byte becomes a replacement character, and a limit of 0 gives no lines.
  EXPECT_EQ(tail_lines("x\xff\n", 5), (Strings{"x\xef\xbf\xbd"}));
  EXPECT_EQ(tail_lines("a\nb\n", 0), Strings{});
  std::string big;
  for (int i = 1; i <= 2500; ++i) big += std::to_string(i) + "\n";
  const Strings last = tail_lines(big, 2000);
  EXPECT_EQ(last.size(), 2000U);
  // With 2500 numbered lines and a limit of 2000, the first line kept is 2500 - 2000 + 1 = 501.
  EXPECT_EQ(last.front(), "501");
  EXPECT_EQ(log_file_path("debug_frames"), "tavro_ads_output/debug_frames.log");
  // A plain name maps to a .log file under tavro_ads_output, but a name that climbs out with ..
  // gives nullopt.
  EXPECT_EQ(log_file_path("../etc/passwd"), std::nullopt);
}

}  // namespace
}  // namespace tavro
