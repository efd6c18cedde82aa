// Start-up information, the three settings, the env keys and the small desktop operations.

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "bridge/api.hpp"
#include "bridge/guarded.hpp"
#include "bridge/version.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"

namespace tavro {

namespace {

constexpr std::chrono::seconds kOpenUrlLimit{10};
constexpr std::chrono::seconds kCopyTextLimit{5};

}  // namespace

Json Api::bootstrap_result() const {
  const auto s = settings();
  const auto env = env_state();
  Json r = ok_result();
  r["version"] = APP_VERSION;
  r["settings"] = s->to_json();
  r["env_ok"] = env->missing.empty();
  r["env_missing"] = env->missing;
  r["env_path"] = env_file_path(*s);
  r["code_grabber_exists"] = path_exists(s->tavro_dir + "/tavro_code_grabber.py");
  r["ad_finder_exists"] = path_exists(s->tavro_dir + "/tavro_ad_finder.py");
  r["ad_settings_done"] = json_truth(store_.get_flag("ad_settings_done", false));
  return r;
}

Json Api::get_bootstrap(const Args& /*args*/) {
  return bootstrap_result();
}

Json Api::recheck_env(const Args& /*args*/) {
  reload_env();
  return bootstrap_result();
}

Json Api::save_app_settings(const Args& args) {
  publish_settings(store_.save_settings(args.at(0)));
  reload_env();
  return bootstrap_result();
}

Json Api::save_env(const Args& args) {
  const Json& values = args.object(0, "values");
  std::vector<std::pair<std::string, std::string>> given;
  for (const auto& key : ENV_KEYS) {
    auto it = values.find(key);
    if (it == values.end() || it->is_null()) continue;
    if (!it->is_string()) throw type_error(key + " must be a text, not " + it->type_name());
    given.emplace_back(key, it->get<std::string>());
  }
  const std::string path = merge_env_values(*settings(), given);
  reload_env();
  Json r = ok_result();
  r["path"] = path;
  r["missing"] = env_state()->missing;
  return r;
}

Json Api::open_url(const Args& args) {
  const Json& url = args.at(0);
  if (url.is_null()) return error_result("refusing to open non-web URL");
  if (!url.is_string()) throw type_error(std::string("url must be a text, not ") + url.type_name());
  const auto& text = url.get_ref<const std::string&>();
  if (!starts_with(text, "http://") && !starts_with(text, "https://")) {
    return error_result("refusing to open non-web URL");
  }
  const auto argv = open_url_command(text);
  try {
    // The opener's own status and output say nothing useful; only a start failure or a hang
    // is reported.
    if (run_command(argv, kOpenUrlLimit, std::nullopt, OutputMode::discard).timed_out()) {
      return error_result(timeout_text(argv, kOpenUrlLimit));
    }
  } catch (const Failure& f) {
    return error_result(f.what());
  }
  return ok_result();
}

Json Api::copy_text(const Args& args) {
  const std::string& text = args.text(0, "text");
  const auto argv = copy_text_command();
  if (run_command(argv, kCopyTextLimit, text, OutputMode::discard).timed_out()) {
    throw timeout_error(timeout_text(argv, kCopyTextLimit));
  }
  return ok_result();
}

Json Api::debug_log(const Args& args) {
  const Json& msg = args.at(0);
  print_line(msg.is_string() ? msg.get_ref<const std::string&>() : json_text(msg));
  return ok_result();
}

}  // namespace tavro
