// The photo poster's side of things: its preferences, the scan of its image folder, its launch
// arguments and the posts it records in posts.csv. Pure functions over values, files and
// folders; the bridge calls the runner and the settings store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "base/wire.hpp"
#include "runs/launchers.hpp"

namespace tavro {

inline constexpr const char* POSTS_CSV = "tavro_poster_output/posts.csv";

// What one item of the poster's folder is: one image, or a folder of them.
enum class PostKind { photo, carousel };
inline constexpr std::array<WireName<PostKind>, 2> POST_KINDS{{
    {PostKind::photo, "photo"},
    {PostKind::carousel, "carousel"},
}};

// The seven preferences with their defaults, in order.
Json poster_pref_defaults();
// Defaults overlaid by the stored object (members of other names stay).
Json effective_poster_prefs(const Json& stored);
// The effective preferences with the seven keys present in `data` taken as sent.
Json merged_poster_prefs(const Json& current, const Json& data);

// One item waiting in the poster's folder: an image, or a folder of them (a carousel).
struct PosterItem {
  std::string name;
  PostKind kind = PostKind::photo;
  int64_t images = 1;
};

// The poster's folder as its queue: the items still to post, in name order. Not valid when the
// text names no folder, or the folder could not be read (then `error` says why).
struct PosterFolder {
  bool valid = false;
  std::vector<PosterItem> items;
  std::optional<std::string> error;
};

// The queue in the folder a text names (trimmed, "~" read as the home folder). Raises when
// `folder` is neither a text nor null.
PosterFolder poster_folder_status(const Json& folder);

// The poster's arguments, or nothing when `opts` names no existing folder. Raises for values
// of the wrong type.
std::optional<ToolLaunch> poster_launch(const Json& opts);

// Rows of a CSV text: comma separators, double-quote quoting with doubled quotes inside,
// quoted fields may hold line breaks; blank lines are skipped.
std::vector<std::vector<std::string>> parse_csv(const std::string& text);

// One row of posts.csv, its fields as the poster wrote them: "" where the header lacks the
// column, nothing where the row is too short for it.
struct PostRow {
  std::optional<std::string> timestamp;
  std::optional<std::string> item;  // or, in older files, the column "image"
  std::optional<std::string> kind;
  std::optional<std::string> caption;
  std::optional<std::string> published;
  std::optional<std::string> tavro_code;
};

// The rows of posts.csv in file order.
std::vector<PostRow> post_rows(const std::string& csv_text);

struct PostsSummary {
  int64_t published = 0;
  std::optional<std::string> last_run;  // the last non-empty timestamp
};
PostsSummary posts_summary(const std::string& csv_text);

}  // namespace tavro
