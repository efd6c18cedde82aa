// Start-up information, the three settings, the env keys and the small desktop operations.
#include <filesystem>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/home.hpp"
#include "base/rig.hpp"
#include "base/text.hpp"
#include "bridge/ops/areas.hpp"
#include "bridge/result.hpp"
#include "core/version.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/system_words.hpp"
#include "runs/launchers.hpp"
#include "settings/flags.hpp"

namespace tavro {

namespace {

Json get_bootstrap(Api& api, const Args& args);
Json recheck_env(Api& api, const Args& args);
Json save_app_settings(Api& api, const Args& args);
Json save_env(Api& api, const Args& args);
Json open_url(Api& api, const Args& args);
Json copy_text(Api& api, const Args& args);
Json debug_log(Api& api, const Args& args);
Json path_exists_answer(Api& api, const Args& args);
Json create_folder(Api& api, const Args& args);
Json choose_folder(Api& api, const Args& args);
Json set_notifications(Api& api, const Args& args);
Json get_notices(Api& api, const Args& args);

}  // namespace

std::span<const Operation> app_operations() {
  static constexpr Operation rows[] = {
      // name, required and total argument counts, handler
      {"get_bootstrap", 0, 0, get_bootstrap},
      {"recheck_env", 0, 0, recheck_env},
      {"save_app_settings", 1, 1, save_app_settings},
      {"save_env", 1, 1, save_env},
      {"open_url", 1, 1, open_url},
      {"copy_text", 1, 1, copy_text},
      {"debug_log", 1, 1, debug_log},
      {"path_exists", 1, 1, path_exists_answer},
      {"create_folder", 1, 1, create_folder},
      {"choose_folder", 0, 0, choose_folder},
      {"set_notifications", 1, 1, set_notifications},
      {"get_notices", 1, 1, get_notices},
  };
  return rows;
}

namespace {

constexpr std::chrono::seconds kCopyTextLimit{5};

Json bootstrap_result(const Api& api) {
  const auto s = api.settings();
  const auto env = api.env();
  Json r = ok_result();
  r["version"] = APP_VERSION;
  r["settings"] = s->to_json();
  r["env_ok"] = env->missing.empty();
  r["env_missing"] = env->missing;
  r["env_path"] = env_file_path(*s);
  r["code_grabber_exists"] =
      path_exists(join_path(s->tavro_dir, run_script(RunName::code_grabber)));
  r["ad_finder_exists"] = path_exists(join_path(s->tavro_dir, run_script(RunName::ad_finder)));
  r["ad_settings_done"] = read_ad_settings_done(api.store());
  // Whether a tool could start at all: the runner refuses one without the tools' interpreter.
  r["venv_python_exists"] = path_exists(tools_python_path(s->tavro_dir));
  // A refused read looks like a missing file; this says which it was.
  r["access_refused"] =
      env->refused ? Json{{"folder", *env->refused}, {"text", read_refused_words(*env->refused)}}
                   : Json(nullptr);
  return r;
}

Json get_bootstrap(Api& api, const Args& /*args*/) {
  return bootstrap_result(api);
}

Json recheck_env(Api& api, const Args& /*args*/) {
  api.reload_env();
  return bootstrap_result(api);
}

Json save_app_settings(Api& api, const Args& args) {
  api.save_settings(args.at(0));
  return bootstrap_result(api);
}

Json save_env(Api& api, const Args& args) {
  const Json& values = args.object(0, "values");
  std::vector<std::pair<std::string, std::string>> given;
  for (const auto& key : ENV_KEYS) {
    auto it = values.find(key);
    if (it == values.end() || it->is_null()) continue;
    if (!it->is_string()) throw type_error(key + " must be a text, not " + it->type_name());
    given.emplace_back(key, it->get<std::string>());
  }
  const std::string path = merge_env_values(*api.settings(), given);
  api.reload_env();
  Json r = ok_result();
  r["path"] = path;
  r["missing"] = api.env()->missing;
  return r;
}

Json open_url(Api& /*api*/, const Args& args) {
  const std::optional<std::string> url = args.optional_text(0, "url");
  if (!url) return error_result("refusing to open non-web URL");
  const std::string& text = *url;
  if (!starts_with(text, "http://") && !starts_with(text, "https://")) {
    return error_result("refusing to open non-web URL");
  }
  const auto problem = run_opener(open_url_command(text));
  return problem ? error_result(*problem) : ok_result();
}

Json copy_text(Api& /*api*/, const Args& args) {
  const std::string& text = args.text(0, "text");
  const auto argv = copy_text_command();
  if (run_command(argv, kCopyTextLimit, text, OutputMode::discard).timed_out()) {
    throw timeout_error(timeout_text(argv, kCopyTextLimit));
  }
  return ok_result();
}

Json debug_log(Api& /*api*/, const Args& args) {
  const Json& msg = args.at(0);
  print_line(msg.is_string() ? msg.get_ref<const std::string&>() : json_text(msg));
  return ok_result();
}

// Whether a path the user typed names something, read as the settings read a folder (trimmed,
// "~" expanded), so the page can warn before a save rather than after a failed run.
Json path_exists_answer(Api& /*api*/, const Args& args) {
  const std::string typed = trim(args.text(0, "path"));
  const std::string path = typed.empty() ? typed : expand_home(typed);
  std::error_code ec;
  const auto kind = path.empty() ? std::filesystem::file_type::not_found
                                 : std::filesystem::status(path, ec).type();
  Json r = ok_result();
  r["path"] = path;
  r["exists"] =
      kind != std::filesystem::file_type::not_found && kind != std::filesystem::file_type::none;
  r["is_dir"] = kind == std::filesystem::file_type::directory;
  return r;
}

// {ok, path}: the folder at `path` (read as the settings read it), made with its parents, or
// {ok false, error} saying why not. A folder already there is fine.
Json create_folder(Api& /*api*/, const Args& args) {
  const std::string typed = trim(args.text(0, "path"));
  if (typed.empty()) return error_result("Type the folder's path first.");
  const std::string path = expand_home(typed);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path)) {
    return error_result("Couldn't create " + path + ": " +
                        (ec ? ec.message() : std::string("something else is there")) + ".");
  }
  Json r = ok_result();
  r["path"] = path;
  return r;
}

// {ok, folder}: the folder chosen in the window's folder picker; "" when it was cancelled or
// there is no window (the page in a browser types the folder instead).
Json choose_folder(Api& api, const Args& /*args*/) {
  Json r = ok_result();
  r["folder"] = api.pick_folder().value_or("");
  return r;
}

Json set_notifications(Api& api, const Args& args) {
  const bool on = json_truth(args.at(0));
  write_notifications(api.store(), on);
  Json r = ok_result();
  r["enabled"] = on;
  return r;
}

// The kept notices numbered above `after`, for a page that shows them itself (a browser); the
// window shows them on its own.
Json get_notices(Api& api, const Args& args) {
  const Json& after_arg = args.at(0);
  const int64_t after = json_truth(after_arg) ? json_integer(after_arg) : 0;
  Json list = Json::array();
  for (const Notice& n : api.notices().since(static_cast<uint64_t>(std::max<int64_t>(0, after)))) {
    list.push_back(
        {{"seq", n.seq}, {"at", n.at}, {"title", n.words.title}, {"text", n.words.text}});
  }
  Json r = ok_result();
  r["enabled"] = read_notifications(api.store());
  r["last"] = api.notices().last();
  r["notices"] = std::move(list);
  return r;
}

}  // namespace

}  // namespace tavro
