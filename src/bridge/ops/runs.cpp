// The tool launchers, the last ad run and the diagnostic log tails.

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "bridge/api.hpp"
#include "runs/launchers.hpp"

namespace tavro {

Json Api::launch_tool(const ToolLaunch& launch) {
  // Settings and env are each read once, so the script path, working directory and environment all
  // come from the same snapshot.
  const auto s = settings();
  const auto env = env_state();
  return pm_.start_tool(launch.run_name, s->tavro_dir + "/" + launch.script, launch.args,
                        s->tavro_dir, env->env);
}

Json Api::start_ad_finder(const Args& args) {
  // The ad finder also gets the udid stored in settings at launch time.
  return launch_tool(ad_finder_launch(args.at(0), settings()->udid));
}

Json Api::start_code_grabber(const Args& args) {
  return launch_tool(code_grabber_launch(args.at(0)));
}

Json Api::get_last_ad_run(const Args& /*args*/) {
  Json r = ok_result();
  r["run"] = store_.get_flag("last_ad_run", nullptr);
  return r;
}

Json Api::record_ad_run(const Args& args) {
  Json r = ok_result();
  // The record is stamped with the current time, and the response echoes what set_flag returns.
  r["run"] = store_.set_flag("last_ad_run", ad_run_record(args.at(0), now_seconds()));
  return r;
}

Json Api::read_log_file(const Args& args) {
  const std::string& which = args.text(0, "which");
  // The tail defaults to 2000 lines. An unknown log name is an error answer, a not-yet-created
  // file is ok with no lines and a note, but an existing file that cannot be read throws os_error.
  const int64_t tail = json_integer(args.get_or(1, 2000));
  const auto rel = log_file_path(which);
  if (!rel) return error_result("unknown log: " + which);
  const std::string path = tools_path(*rel);
  if (!path_exists(path)) {
    Json r = ok_result();
    r["lines"] = Json::array();
    r["note"] = *rel + " doesn't exist yet";
    return r;
  }
  const auto text = read_file(path);
  if (!text) throw os_error("cannot read " + path);
  Json r = ok_result();
  r["lines"] = tail_lines(*text, tail);
  return r;
}

}  // namespace tavro
