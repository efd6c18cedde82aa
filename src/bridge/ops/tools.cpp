// The tools: the two launchers, stopping, the live log, the last ad run and the log files.
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/time.hpp"
#include "bridge/ops/areas.hpp"
#include "bridge/ops/phone_scope.hpp"
#include "bridge/result.hpp"
#include "runs/launchers.hpp"
#include "settings/flags.hpp"

namespace tavro {

namespace {

Json start_ad_finder(Api& api, const Args& args);
Json start_code_grabber(Api& api, const Args& args);
Json stop_tool(Api& api, const Args& args);
Json get_live_log(Api& api, const Args& args);
Json clear_live_log(Api& api, const Args& args);
Json get_last_ad_run(Api& api, const Args& args);
Json record_ad_run(Api& api, const Args& args);
Json read_log_file(Api& api, const Args& args);

}  // namespace

// Each row's counts bound the arguments a call may pass: read_log_file takes the log name, then
// optionally the tail length and the phone, so 1 to 3; stop_tool takes only an optional phone.
std::span<const Operation> tools_operations() {
  static constexpr Operation rows[] = {
      // name, required and total argument counts, handler
      {"start_ad_finder", 1, 1, start_ad_finder},
      {"start_code_grabber", 1, 1, start_code_grabber},
      {"stop_tool", 0, 1, stop_tool},
      {"get_live_log", 1, 1, get_live_log},
      {"clear_live_log", 0, 0, clear_live_log},
      {"get_last_ad_run", 0, 0, get_last_ad_run},
      {"record_ad_run", 1, 1, record_ad_run},
      {"read_log_file", 1, 3, read_log_file},
  };
  return rows;
}

namespace {

// Each launch uses the tools folder from the current settings snapshot and the items of the
// current env state, both read at the moment of the call.
Json launch_tool(Api& api, const ToolLaunch& launch, const RigPhone& phone) {
  return outcome_result(start_launch(api.processes(), launch, api.settings()->tavro_dir,
                                     api.env()->env.items(), phone));
}

Json start_ad_finder(Api& api, const Args& args) {
  const Json& opts = args.at(0);
  // The phone is named inside the options object, not by a separate argument.
  return for_phone(api, phone_option(opts), [&](const RigPhone& phone) {
    // The UDID of the phone the run is for: phone 1's is the setting.
    return launch_tool(api, ad_finder_launch(opts, phone.udid), phone);
  });
}

Json start_code_grabber(Api& api, const Args& args) {
  const Json& opts = args.at(0);
  return for_phone(api, phone_option(opts), [&](const RigPhone& phone) {
    // Unlike the ad finder, the launch is built from the options alone, with no UDID.
    return launch_tool(api, code_grabber_launch(opts), phone);
  });
}

Json stop_tool(Api& api, const Args& args) {
  return for_phone(api, phone_at(args, 0), [&](const RigPhone& phone) {
    // Stops only this phone's tool slot, recorded as stopped by the user.
    return outcome_result(api.processes().stop_tool(StopBy::user, phone.id));
  });
}

Json get_live_log(Api& api, const Args& args) {
  const Json& since = args.at(0);
  const int64_t n = json_truth(since) ? json_integer(since) : 0;
  Json lines = Json::array();
  // As in Api::get_live_log: `next` stays at `since` when no entry is newer, else becomes the last
  // returned entry's index.
  int64_t next = n;
  for (const LogEntry& e : api.processes().get_log_since(n)) {
    next = e.i;
    lines.push_back(e.to_json());
  }
  Json r = ok_result();
  r["lines"] = std::move(lines);
  r["next"] = next;
  return r;
}

Json clear_live_log(Api& api, const Args& /*args*/) {
  api.processes().clear_log();
  return ok_result();
}

Json get_last_ad_run(Api& api, const Args& /*args*/) {
  Json r = ok_result();
  r["run"] = read_last_ad_run(api.store());
  return r;
}

Json record_ad_run(Api& api, const Args& args) {
  Json r = ok_result();
  // Stamped with the current time in seconds; the answer carries what the store wrote back.
  r["run"] = write_last_ad_run(api.store(), ad_run_record(args.at(0), now_seconds()));
  return r;
}

Json read_log_file(Api& api, const Args& args) {
  // The name is checked first, whatever its type; the tail only once there is a file to cut.
  const Json& which = args.at(0);
  // A name that is not a string, or names no known log, leaves `rel` empty; the error then shows a
  // non-string as its JSON text.
  const auto rel = which.is_string() ? log_file_path(which.get<std::string>()) : std::nullopt;
  if (!rel) {
    return error_result("unknown log: " +
                        (which.is_string() ? which.get<std::string>() : json_text(which)));
  }
  return for_phone(api, phone_at(args, 2), [&](const RigPhone& phone) {
    // Another phone's tools write their logs under its output folder.
    const std::string shown = phone_output_file(phone.id, *rel);
    const std::string path = api.tools_path(shown);
    // A log not yet written is a success with no lines and a note, not an error.
    if (!path_exists(path)) {
      Json r = ok_result();
      r["lines"] = Json::array();
      r["note"] = shown + " doesn't exist yet";
      return r;
    }
    const std::string text = read_file_or_raise(path);
    // Without a second argument the last 2000 lines are answered.
    const int64_t tail = json_integer(args.get_or(1, 2000));
    Json r = ok_result();
    r["lines"] = tail_lines(text, tail);
    return r;
  });
}

}  // namespace

}  // namespace tavro
