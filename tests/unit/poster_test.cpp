/*
 * Tests the poster tool's side of the program: a folder scanned into a queue of photos and
 * carousels, preferences laid over their defaults and merged with a change, the arguments a launch
 * builds from its options, and the posts CSV read into rows, page records and a summary. A
 * folder's status reaches the page as JSON through poster_folder_json. A launch is optional and
 * absent when there is no usable folder, and a value of the wrong type throws Failure, both for
 * launches and for folder status.
 */
#include "runs/poster.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "bridge/encode.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::TempDir;
using testing::write_text;
using Strings = std::vector<std::string>;

// The folder's queue as the page gets it.
Json queue_json(const Json& folder) {
  return poster_folder_json(poster_folder_status(folder));
}

TEST(PosterFolder, ScansPhotosAndCarouselsInNameOrder) {
  TempDir dir;
  for (const char* f : {"b.JPG", "a.png", ".hidden.jpg", "notes.txt", "used/x.png", "Used/y.png",
                        "set1/1.jpg", "set1/2.HEIC", "set1/readme.txt", "set1/deeper/3.png"}) {
    write_text(dir / f, "x");
  }
  std::filesystem::create_directories(dir / "empty");
  // The path is given with spaces around it to show that they are trimmed.
  const Json status = queue_json("  " + dir.path() + "  ");
  // Hidden files and non-images are left out, and extensions match in any case. The folder "used"
  // is left out. A folder is a carousel counting only the images directly inside it: set1 has two,
  // not its deeper one or the readme. The empty folder is not listed, names sort with capitals
  // first, and unposted equals the four items.
  EXPECT_EQ(status, (Json{{"valid", true},
                          {"unposted", 4},
                          {"items",
                           {{{"name", "Used"}, {"kind", "carousel"}, {"images", 1}},
                            {{"name", "a.png"}, {"kind", "photo"}, {"images", 1}},
                            {{"name", "b.JPG"}, {"kind", "photo"}, {"images", 1}},
                            {{"name", "set1"}, {"kind", "carousel"}, {"images", 2}}}}}));
  const Json invalid = {{"valid", false}, {"unposted", 0}, {"items", Json::array()}};
  EXPECT_EQ(queue_json(dir / "a.png"), invalid) << "a file is not a folder";
  EXPECT_EQ(queue_json(nullptr), invalid);
  EXPECT_EQ(queue_json(""), invalid);
  // A path that is neither text nor null throws rather than reading as invalid.
  EXPECT_THROW(poster_folder_status(5), Failure);
}

TEST(PosterFolder, ReadsALeadingTildeAsTheHomeFolder) {
  TempDir home;
  testing::ScopedEnv as_home("HOME", home.path());
  write_text(home / "Pictures/a.png", "x");
  // The spaces are trimmed before the tilde is read.
  EXPECT_EQ(poster_folder_status(" ~/Pictures ").items.size(), 1U);
  const auto launch = poster_launch({{"folder", "~/Pictures"}});
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->args.at(1), home / "Pictures") << "the tool gets the full path";
  // A tilde followed by an account name gives an invalid folder here.
  EXPECT_FALSE(poster_folder_status("~nosuchaccount/Pictures").valid);
}

TEST(PosterPrefs, OverlayAndMerge) {
  // With nothing stored, the defaults are the effective preferences, and the count's default is
  // the text "1".
  EXPECT_EQ(effective_poster_prefs(nullptr), poster_pref_defaults());
  EXPECT_EQ(poster_pref_defaults()["count"], "1");
  const Json stored = {{"caption", "hi"}, {"extra", 1}};
  const Json effective = effective_poster_prefs(stored);
  EXPECT_EQ(effective["caption"], "hi");
  EXPECT_EQ(effective["extra"], 1) << "stored members of other names stay";
  // A merge takes only names already present in effective, so "other" is dropped while count
  // becomes 3.
  const Json merged = merged_poster_prefs(effective, {{"count", 3}, {"other", true}});
  EXPECT_EQ(merged["count"], 3);
  EXPECT_EQ(merged["caption"], "hi");
  EXPECT_FALSE(merged.contains("other"));
  EXPECT_EQ(merged_poster_prefs(effective, nullptr), effective);
}

TEST(PosterLaunch, BuildsTheArguments) {
  TempDir dir;
  const std::string f = dir.path();
  struct Case {
    Json opts;
    Strings args;
  } cases[] = {
      {{{"folder", f}}, {"--post", f, "--count", "1", "--no-sidecars"}},
      {{{"folder", " " + f + " "},
        {"count", 5},
        {"use_sidecars", true},
        {"caption", "  hi there "},
        {"publish", 1}},
       {"--post", f, "--count", "5", "--caption", "hi there", "--publish"}},
      {{{"folder", f}, {"count", "3"}, {"use_sidecars", 1}, {"grab_code", true}, {"duration", 180}},
       {"--post", f, "--count", "3", "--grab-code", "--grab-duration", "180"}},
      {{{"folder", f}, {"use_sidecars", 1}, {"grab_code", true}, {"duration", "90"}},
       {"--post", f, "--count", "1", "--grab-code", "--grab-duration", "60"}},
      {{{"folder", f}, {"use_sidecars", 1}, {"duration", 7}}, {"--post", f, "--count", "1"}},
  };
  // The cases show that without use_sidecars, --no-sidecars is added. The count defaults to 1 and
  // may be text, the caption is trimmed, and publish counts when truthy. A duration goes out only
  // with grab_code, and a text duration of "90" comes out as 60.
  for (const auto& c : cases) {
    const auto launch = poster_launch(c.opts);
    ASSERT_TRUE(launch.has_value()) << c.opts;
    EXPECT_EQ(launch->run_name, RunName::poster);
    EXPECT_EQ(launch->args, c.args) << c.opts;
  }
  // No options and a missing folder each give no launch, while a caption or duration of the wrong
  // kind throws.
  EXPECT_FALSE(poster_launch(nullptr).has_value());
  EXPECT_FALSE(poster_launch({{"folder", dir / "missing"}}).has_value());
  EXPECT_THROW(poster_launch({{"folder", f}, {"caption", 5}}), Failure);
  EXPECT_THROW(poster_launch({{"folder", f}, {"grab_code", 1}, {"duration", "long"}}), Failure);
}

TEST(PostsCsv, ParsesQuotesLineBreaksAndBlankLines) {
  // One input holds CRLF, a quoted comma, a quoted line break, doubled quotes and a blank line;
  // the blank line gives no row.
  const auto rows = parse_csv("a,b,c\r\n\"x, y\",\"line\nbreak\",\"say \"\"hi\"\"\"\n\n1,,3\n");
  EXPECT_EQ(rows, (std::vector<Strings>{
                      {"a", "b", "c"}, {"x, y", "line\nbreak", "say \"hi\""}, {"1", "", "3"}}));
  // A last line without a line break is still a row.
  EXPECT_EQ(parse_csv("a\nlast"), (std::vector<Strings>{{"a"}, {"last"}}));
}

TEST(PostsCsv, RowsByHeaderNameWithTheOldImageColumn) {
  // The header "image" feeds the item column and "extra" is ignored; the short second row reads
  // its missing columns as null in the page's record.
  const auto rows = post_rows(
      "timestamp,image,kind,caption,published,tavro_code,extra\n"
      "2025-03-01 10:00,a.png,photo,\"two\nlines\",True,#CODE1,z\n"
      "2025-03-01 11:00,b.png\n");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(post_row_json(rows[0]), (Json{{"timestamp", "2025-03-01 10:00"},
                                          {"item", "a.png"},
                                          {"kind", "photo"},
                                          {"caption", "two\nlines"},
                                          {"published", "True"},
                                          {"tavro_code", "#CODE1"}}));
  EXPECT_EQ(post_row_json(rows[1]), (Json{{"timestamp", "2025-03-01 11:00"},
                                          {"item", "b.png"},
                                          {"kind", nullptr},
                                          {"caption", nullptr},
                                          {"published", nullptr},
                                          {"tavro_code", nullptr}}));
  const auto no_code = post_rows("item,published\nx.png,true\n");
  EXPECT_EQ(no_code[0].tavro_code, "") << "a column the header lacks is empty text";
}

TEST(PostsCsv, SummaryCountsExactlyTrueAndKeepsTheLastTimestamp) {
  const PostsSummary s = posts_summary(
      "timestamp,item,published\n2025-03-01,a,True\n2025-03-02,b,true\n,c,True\n2025-03-03,d,1\n");
  EXPECT_EQ(s.published, 2);
  EXPECT_EQ(s.last_run, "2025-03-03");
  // An empty file gives zero published and no last run.
  EXPECT_EQ(posts_summary("").published, 0);
  EXPECT_EQ(posts_summary("").last_run, std::nullopt);
}

}  // namespace
}  // namespace tavro
