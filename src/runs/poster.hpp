// The photo poster's side of things: its preferences, the scan of its image folder, its launch
// arguments and the posts it records in posts.csv. Pure functions over values, files and
// folders; the bridge calls the runner and the settings store.
#pragma once

#include <array>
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

// {"valid", "unposted", "items": [{"name", "kind", "images"}], ["error"]} for a folder text.
Json poster_folder_status(const Json& folder);

// The poster's arguments, or nothing when `opts` names no existing folder. Raises for values
// of the wrong type.
std::optional<ToolLaunch> poster_launch(const Json& opts);

// Rows of a CSV text: comma separators, double-quote quoting with doubled quotes inside,
// quoted fields may hold line breaks; blank lines are skipped.
std::vector<std::vector<std::string>> parse_csv(const std::string& text);

// Post rows of posts.csv in file order: {"timestamp", "item", "kind", "caption",
// "published", "tavro_code"}; a field the header lacks is "", one a short row lacks is null.
Json post_rows(const std::string& csv_text);

struct PostsSummary {
  int64_t published = 0;
  Json last_run = nullptr;  // the last non-empty timestamp
};
PostsSummary posts_summary(const std::string& csv_text);

}  // namespace tavro
