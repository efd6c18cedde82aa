// The poster's preferences, folder, launch and posts, and the flows summary of all stages.
#include "runs/poster.hpp"

#include "backend/flows.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "bridge/encode.hpp"
#include "bridge/ops/areas.hpp"
#include "bridge/ops/phone_scope.hpp"
#include "bridge/result.hpp"
#include "runs/launchers.hpp"
#include "settings/flags.hpp"

namespace tavro {

namespace {

Json get_poster_prefs(Api& api, const Args& args);
Json save_poster_prefs(Api& api, const Args& args);
Json pick_poster_folder(Api& api, const Args& args);
Json poster_folder_status(Api& api, const Args& args);
Json start_poster(Api& api, const Args& args);
Json get_poster_posts(Api& api, const Args& args);
Json get_flows(Api& api, const Args& args);

}  // namespace

std::span<const Operation> poster_operations() {
  static constexpr Operation rows[] = {
      // name, required and total argument counts, handler
      {"get_poster_prefs", 0, 0, get_poster_prefs},
      {"save_poster_prefs", 1, 1, save_poster_prefs},
      {"pick_poster_folder", 0, 0, pick_poster_folder},
      {"poster_folder_status", 1, 1, poster_folder_status},
      {"start_poster", 1, 1, start_poster},
      {"get_poster_posts", 0, 2, get_poster_posts},
      {"get_flows", 0, 0, get_flows},
  };
  return rows;
}

namespace {

Json get_poster_prefs(Api& api, const Args& /*args*/) {
  const Json prefs = effective_poster_prefs(read_poster_prefs(api.store()));
  Json r = ok_result();
  r["prefs"] = prefs;
  r["poster_exists"] = path_exists(api.tools_path(run_script(RunName::poster)));
  // The tavro:: qualifier is needed to reach the free function, because plain lookup inside this
  // unnamed namespace would find the handler of the same name first.
  r["status"] = poster_folder_json(tavro::poster_folder_status(prefs["folder"]));
  return r;
}

// The argument is merged into the effective stored prefs, not the raw ones, and the response
// carries whatever write_poster_prefs returns, so the page sees the prefs as kept.
Json save_poster_prefs(Api& api, const Args& args) {
  const Json current = effective_poster_prefs(read_poster_prefs(api.store()));
  Json r = ok_result();
  r["prefs"] = write_poster_prefs(api.store(), merged_poster_prefs(current, args.at(0)));
  return r;
}

// An absent or empty pick (the dialog was dismissed) stores nothing, but the response still
// answers with folder "" and that folder's status.
Json pick_poster_folder(Api& api, const Args& /*args*/) {
  const std::string folder = api.pick_folder().value_or("");
  if (!folder.empty()) {
    Json prefs = effective_poster_prefs(read_poster_prefs(api.store()));
    prefs["folder"] = folder;
    write_poster_prefs(api.store(), prefs);
  }
  Json r = ok_result();
  r["folder"] = folder;
  r["status"] = poster_folder_json(tavro::poster_folder_status(folder));
  return r;
}

// Reports on any folder value the page sends, without storing it.
Json poster_folder_status(Api& /*api*/, const Args& args) {
  Json r = ok_result();
  r["status"] = poster_folder_json(tavro::poster_folder_status(args.at(0)));
  return r;
}

// poster_launch is checked before the phone, so a bad folder gives this message even for an
// unknown phone; otherwise for_phone refuses an unlisted phone before anything starts.
Json start_poster(Api& api, const Args& args) {
  const Json& opts = args.at(0);
  const auto launch = poster_launch(opts);
  if (!launch) return error_result("Pick a valid image folder first.");
  return for_phone(api, phone_option(opts), [&](const RigPhone& phone) {
    return outcome_result(start_launch(api.processes(), *launch, api.settings()->tavro_dir,
                                       api.env()->env.items(), phone));
  });
}

// Argument 0 is the row limit (40 when absent) and argument 1 the phone. A missing file is not an
// error: it answers ok with an empty list.
Json get_poster_posts(Api& api, const Args& args) {
  return for_phone(api, phone_at(args, 1), [&](const RigPhone& phone) {
    // Another phone's poster writes its file under that phone's output folder.
    const std::string path = api.tools_path(phone_output_file(phone.id, POSTS_CSV));
    Json r = ok_result();
    r["posts"] = Json::array();
    if (!path_exists(path)) return r;
    std::string text;
    try {
      text = read_file_or_raise(path);
    } catch (const Failure& f) {
      return error_result(f.what());
    }
    // Rows are taken from the end of the file, newest first, until the limit is reached: with 100
    // rows and a limit of 40 the answer holds rows 99 down to 60, and a limit of 0 or less gives
    // an empty list.
    const int64_t limit = json_integer(args.get_or(0, 40));
    const std::vector<PostRow> rows = post_rows(text);
    for (auto it = rows.rbegin();
         it != rows.rend() && static_cast<int64_t>(r["posts"].size()) < limit; ++it) {
      r["posts"].push_back(post_row_json(*it));
    }
    return r;
  });
}

// Every source here may be missing. A SupabaseError leaves sb null and the counts default. Prefs
// that are not an object count as empty, and a folder that is not text counts as "". The posts
// file is read from the tools root, not from a phone's output folder.
Json get_flows(Api& api, const Args& /*args*/) {
  std::shared_ptr<const Supabase> sb;
  try {
    sb = api.require_sb();
  } catch (const SupabaseError&) {
  }
  Json stored_prefs = read_poster_prefs(api.store());
  if (!stored_prefs.is_object()) stored_prefs = Json::object();
  const Json folder = stored_prefs.value("folder", Json(""));
  const PosterFolder queue = tavro::poster_folder_status(folder.is_string() ? folder : Json(""));
  const auto posts_text = read_file(api.tools_path(POSTS_CSV));
  const PostsSummary posts = posts_text ? posts_summary(*posts_text) : PostsSummary{};
  const Json last_ad_run = read_last_ad_run(api.store());

  // Without a Supabase client this is a default FlowCounts.
  const FlowCounts counts = sb ? count_flows(*sb) : FlowCounts{};
  const Json ads = optional_json(counts.ads);
  const Json formats = optional_json(counts.formats);
  const Json codes = optional_json(counts.codes);
  const Json& newest_code = counts.newest_code;

  Json stages = Json::object();
  // last_run is null unless the stored last ad run is an object, and then it is its "at" member or
  // null.
  stages["ad_finder"] = {
      {"count", ads},
      {"last_run",
       last_ad_run.is_object() ? last_ad_run.value("at", Json(nullptr)) : Json(nullptr)}};
  stages["format_finder"] = {{"installed", path_exists(api.tools_path(FORMAT_FINDER_SCRIPT))},
                             {"count", formats}};
  stages["poster"] = {{"queued", queue.items.size()},
                      {"folder_valid", queue.valid},
                      {"folder", folder.is_string() ? folder : Json("")},
                      {"published", posts.published},
                      {"last_run", optional_json(posts.last_run)}};
  stages["tavro_code"] = {{"count", codes}, {"last_run", newest_code}};
  Json r = ok_result();
  r["stages"] = stages;
  return r;
}

}  // namespace

}  // namespace tavro
