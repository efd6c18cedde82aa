/*
 * Turns the poster's page options and stored preferences into a run, and reads its results back.
 * Preferences start from the defaults, are overlaid by what is stored, then by the keys the page
 * sends. The folder scan lists what is waiting to post, and poster_launch builds the command-line
 * arguments from the same option names. Afterwards, posts.csv is read through parse_csv and a
 * header-keyed table, giving per-row fields, a count of published rows and the latest timestamp.
 * Every function works on values and the file system alone and keeps no state between calls.
 */
#include "runs/poster.hpp"

#include <algorithm>
#include <filesystem>

#include "base/errors.hpp"
#include "base/home.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace tavro {

namespace {

// The keys merged_poster_prefs copies from the page's data. Any other key in `data` is ignored, so
// this list has to name the same seven keys as poster_pref_defaults.
const char* const kPrefKeys[] = {"folder",   "count",     "caption", "use_sidecars",
                                 "duration", "grab_code", "publish"};

bool is_image_name(const std::string& name) {
  // Matches a suffix on a lower-cased copy, so "IMG.JPG" counts and "notes.jpg.txt" does not. The
  // size check keeps compare inside the string for names shorter than the extension.
  const std::string lower = ascii_lower(name);
  for (const char* ext : {".jpg", ".jpeg", ".png", ".heic", ".heif"}) {
    const std::string e(ext);
    if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) {
      return true;
    }
  }
  return false;
}

// Entry names of a folder in code-point order (byte order of UTF-8 is the same).
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  // directory_iterator throws filesystem_error when the folder cannot be listed;
  // poster_folder_status turns that into its error text.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A text argument, trimmed; null counts as empty.
std::string text_or_empty(const Json& v, const char* what) {
  if (v.is_null()) return "";
  // A number or object raises instead of being turned into text, and the message names the
  // argument and the value's type.
  if (!v.is_string()) throw type_error(std::string(what) + " must be a text, not " + v.type_name());
  return trim(v.get<std::string>());
}

// The poster folder as typed: trimmed, with a leading "~" read as the settings read it.
std::string folder_text(const Json& v) {
  const std::string text = text_or_empty(v, "folder");
  // An empty text stays empty, so callers can treat it as naming no folder; expand_home only sees
  // a typed value.
  return text.empty() ? text : expand_home(text);
}

bool truthy(const Json& o, const char* key) {
  // A missing key is read as null before the truth test.
  return json_truth(o.value(key, Json(nullptr)));
}

}  // namespace

Json poster_pref_defaults() {
  // count is stored as a text while duration is a number; poster_launch accepts count in either
  // form.
  return Json{{"folder", ""},   {"count", "1"},       {"caption", ""},   {"use_sidecars", true},
              {"duration", 60}, {"grab_code", false}, {"publish", false}};
}

Json effective_poster_prefs(const Json& stored) {
  Json prefs = poster_pref_defaults();
  // Every stored member replaces or joins the defaults, so a stored key outside the seven
  // survives. A stored value that is not an object leaves the defaults untouched.
  if (stored.is_object()) {
    for (const auto& [key, value] : stored.items()) prefs[key] = value;
  }
  return prefs;
}

Json merged_poster_prefs(const Json& current, const Json& data) {
  // A null `data` means nothing to merge and gives back `current` unchanged; any other non-object
  // raises.
  if (!data.is_null()) require_object(data, "data");
  Json prefs = current;
  for (const char* key : kPrefKeys) {
    // Only the keys present are copied, as sent and with no type check, so a null sent for a key
    // overwrites it with null.
    if (data.is_object() && data.contains(key)) prefs[key] = data[key];
  }
  return prefs;
}

PosterFolder poster_folder_status(const Json& folder_value) {
  const std::string folder = folder_text(folder_value);
  std::error_code ec;
  // An empty text or a path that is not a directory gives the default status: not valid, with no
  // error. The error_code form keeps is_directory from throwing here.
  if (folder.empty() || !fs::is_directory(folder, ec)) return {};
  PosterFolder status{true, {}, {}};
  try {
    for (const std::string& name : sorted_names(folder)) {
      // The "used" subfolder and dot-entries are kept out of the queue.
      if (name == "used" || name[0] == '.') continue;
      const fs::path entry = fs::path(folder) / name;
      // A subfolder becomes a carousel only when it holds at least one image file directly. Deeper
      // folders are not counted, and a subfolder without images is skipped.
      if (fs::is_directory(entry)) {
        int64_t images = 0;
        for (const auto& inner : fs::directory_iterator(entry)) {
          if (is_image_name(inner.path().filename()) && fs::is_regular_file(inner.path())) ++images;
        }
        if (images > 0) status.items.push_back({name, PostKind::carousel, images});
      } else if (is_image_name(name)) {
        status.items.push_back({name, PostKind::photo, 1});
      }
    }
    return status;
  } catch (const fs::filesystem_error& e) {
    // A listing failure anywhere in the scan drops the items gathered so far. For example, an
    // unreadable subfolder makes the whole folder invalid, and the error holds the system message
    // and the path.
    return {false, {}, e.code().message() + ": " + e.path1().string()};
  }
}

std::optional<ToolLaunch> poster_launch(const Json& opts_value) {
  // Null options act as an empty object, which then yields no launch because no folder is named.
  const Json opts = opts_value.is_null() ? Json::object() : require_object(opts_value, "options");
  const std::string folder = folder_text(opts.value("folder", Json(nullptr)));
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return std::nullopt;

  // "--count" is pushed without its value so that the branch below appends the value right after
  // it.
  ToolLaunch launch{RunName::poster, run_script(RunName::poster), {"--post", folder, "--count"}};
  const Json count = opts.value("count", Json(nullptr));
  // A missing, null or false-y count becomes "1". A text is passed as typed, and any other value
  // as its JSON text, so 3 becomes "3".
  if (!json_truth(count)) {
    launch.args.emplace_back("1");
  } else {
    launch.args.push_back(count.is_string() ? count.get<std::string>() : json_text(count));
  }
  const std::string caption = text_or_empty(opts.value("caption", Json(nullptr)), "caption");
  if (!caption.empty()) launch.args.insert(launch.args.end(), {"--caption", caption});
  // Sidecars are opt-out: an absent or false use_sidecars adds --no-sidecars, so callers must send
  // a true value to keep them, as the defaults do.
  if (!truthy(opts, "use_sidecars")) launch.args.emplace_back("--no-sidecars");
  if (truthy(opts, "publish")) launch.args.emplace_back("--publish");
  if (truthy(opts, "grab_code")) {
    int64_t duration = integer_option(opts, "duration", 60);
    // Durations outside the five offered values fall back to 60, so 90 becomes 60 and the tool
    // only ever gets one of the five.
    if (duration != 7 && duration != 30 && duration != 60 && duration != 180 && duration != 365) {
      duration = 60;
    }
    launch.args.insert(launch.args.end(),
                       {"--grab-code", "--grab-duration", std::to_string(duration)});
  }
  return launch;
}

// Makes a single pass with a quoted flag. Inside quotes, every byte, commas and line breaks
// included, goes into the field, and a doubled quote gives one quote. Outside quotes, a comma ends
// a field and CR, LF or CR LF ends a row. row_has_content keeps blank lines out: "a,b\n\nc" gives
// [[a,b],[c]].
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  bool row_has_content = false;
  const auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
  };
  const auto end_row = [&] {
    end_field();
    if (row_has_content) rows.push_back(std::move(row));
    row.clear();
    row_has_content = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field.push_back(c);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
      row_has_content = true;
    } else if (c == ',') {
      end_field();
      row_has_content = true;
    } else if (c == '\r' || c == '\n') {
      // CR LF is consumed as one break, so it does not add a second, empty row.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_row();
    } else {
      field.push_back(c);
      row_has_content = true;
    }
  }
  // Text without a final line break still yields its last row. After a final break nothing is
  // pending, so no empty row follows.
  if (row_has_content || !field.empty()) end_row();
  return rows;
}

namespace {

// The columns of posts.csv by header name, and each row as a lookup.
struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  explicit CsvTable(const std::string& text) {
    // The first parsed row is the header. The text passes through repair_utf8 before parsing, so
    // fields are built from the repaired text.
    auto all = parse_csv(repair_utf8(text));
    // An empty file leaves both header and rows empty, so readers see no rows.
    if (all.empty()) return;
    header = std::move(all.front());
    rows.assign(std::make_move_iterator(all.begin() + 1), std::make_move_iterator(all.end()));
  }

  bool has(const std::string& column) const {
    return std::find(header.begin(), header.end(), column) != header.end();
  }

  // "" when the header lacks the column, nothing when the row is too short for it.
  std::optional<std::string> field(const std::vector<std::string>& row,
                                   const std::string& column) const {
    // When a header name repeats, the first column with that name is used.
    const auto it = std::find(header.begin(), header.end(), column);
    if (it == header.end()) return "";
    const auto index = static_cast<size_t>(it - header.begin());
    if (index >= row.size()) return std::nullopt;
    return row[index];
  }
};

}  // namespace

std::vector<PostRow> post_rows(const std::string& csv_text) {
  const CsvTable table(csv_text);
  std::vector<PostRow> posts;
  for (const auto& row : table.rows) {
    // Every data row becomes one PostRow, even when it is shorter than the header; the fields it
    // lacks are left empty optionals.
    PostRow post;
    post.timestamp = table.field(row, "timestamp");
    post.item = table.field(row, "item");
    // Older files name the column "image".
    if (post.item.value_or("").empty() && table.has("image")) post.item = table.field(row, "image");
    post.kind = table.field(row, "kind");
    post.caption = table.field(row, "caption");
    post.published = table.field(row, "published");
    post.tavro_code = table.field(row, "tavro_code");
    posts.push_back(std::move(post));
  }
  return posts;
}

PostsSummary posts_summary(const std::string& csv_text) {
  const CsvTable table(csv_text);
  PostsSummary summary;
  for (const auto& row : table.rows) {
    // Only the exact text "True" counts. "true", "1", or a row too short to reach the column are
    // not counted.
    if (table.field(row, "published") == "True") ++summary.published;
    auto timestamp = table.field(row, "timestamp");
    // Later rows overwrite earlier ones, so last_run is the timestamp of the last row in file
    // order that has one, not the newest by time.
    if (!timestamp.value_or("").empty()) summary.last_run = std::move(timestamp);
  }
  return summary;
}

}  // namespace tavro
