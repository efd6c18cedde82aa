#include "bridge/vocabulary.hpp"

#include "backend/backend_watch.hpp"
#include "base/outcome.hpp"
#include "base/rig.hpp"
#include "base/time.hpp"
#include "core/events.hpp"
#include "link/keep_alive.hpp"
#include "link/states.hpp"
#include "proxy/clash_config.hpp"
#include "runs/launchers.hpp"
#include "runs/poster.hpp"
#include "runs/tool_output.hpp"
#include "settings/flags.hpp"
#include "setup/setup_checks.hpp"
#include "signing/signing.hpp"
#include "supervision/preview_frames.hpp"
#include "supervision/states.hpp"
#include "update/updater.hpp"

namespace tavro {

namespace {

// export const Name = Object.freeze({ a: "a", b: "b" });
template <typename Enum, std::size_t N>
std::string exported(const char* name, const std::array<WireName<Enum>, N>& table) {
  std::string line = std::string("export const ") + name + " = Object.freeze({ ";
  for (std::size_t i = 0; i < N; ++i) {
    const std::string text(table[i].text);
    line += (i == 0 ? "" : ", ") + text + ": \"" + text + "\"";
  }
  return line + " });\n";
}

// A JavaScript expression for `value` in which every object and array is frozen.
std::string frozen(const Json& value) {
  if (!value.is_object() && !value.is_array()) return value.dump();
  std::string items;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!items.empty()) items += ", ";
    items += (value.is_object() ? it.key() + ": " : "") + frozen(*it);
  }
  return value.is_object() ? "Object.freeze({ " + items + " })" : "Object.freeze([" + items + "])";
}

// export const Name = Object.freeze({\n  member: …,\n}); one member a line.
std::string exported_facts(const char* name, const Json& members) {
  std::string text = std::string("export const ") + name + " = Object.freeze({\n";
  for (auto it = members.begin(); it != members.end(); ++it) {
    text += "  " + it.key() + ": " + frozen(*it) + ",\n";
  }
  return text + "});\n";
}

// The texts of `table` keyed by the run names they belong to.
template <std::size_t N>
Json by_run_name(const std::array<WireName<RunName>, N>& table) {
  Json keyed = Json::object();
  for (const auto& row : table) keyed[std::string(wire_text(RUN_NAMES, row.value))] = row.text;
  return keyed;
}

// The rig's facts the page shows: ports, the addresses on them, the tool scripts, the
// preview's rates and the launch time limit.
Json rig_facts() {
  Json scripts = by_run_name(RUN_SCRIPTS);
  scripts["format_finder"] = FORMAT_FINDER_SCRIPT;
  return Json{
      {"ports", {{"wda", WDA_PORT}, {"stream", MJPEG_PORT}}},
      {"urls",
       {{"wda_status", wda_status_url()},
        {"screenshot", screenshot_url()},
        {"stream", mjpeg_url()}}},
      {"scripts", scripts},
      {"posts_csv", POSTS_CSV},
      {"preview_rates", PREVIEW_RATES},
      {"preview_rate", DEFAULT_PREVIEW_RATE},
      {"launch_limit", {{"seconds", WDA_TIMEOUT.count()}, {"words", duration_words(WDA_TIMEOUT)}}},
  };
}

}  // namespace

std::string vocabulary_module() {
  return "// The states and kinds that the program and the page share, generated from the "
         "program's\n"
         "// tables (cmake --build --preset debug --target vocabulary); do not edit by hand.\n"
         "// Each value is its own wire text; a name the program does not have is undefined "
         "here, and the\n"
         "// vocabulary test refuses a page that uses one.\n"
         "\n" +
         exported("WdaState", WDA_STATES) + exported("WdaFailure", WDA_FAILURES) +
         exported("LogSource", LOG_SOURCES) + exported("GiveUpReason", GIVE_UP_REASONS) +
         exported("RestartCause", RESTART_CAUSES) + exported("RunName", RUN_NAMES) +
         exported("RunEnd", RUN_ENDS) + exported("CheckStatus", setup::CHECK_STATUSES) +
         exported("FixKind", setup::FIX_KINDS) + exported("UpdatePhase", UPDATE_PHASES) +
         exported("ProfileState", PROFILE_STATES) + exported("ProxyType", PROXY_TYPES) +
         exported("Routing", ROUTINGS) + exported("PostKind", POST_KINDS) +
         exported("ErrorCode", ERROR_CODES) + exported("LinkState", LINK_STATES) +
         exported("LinkReason", LINK_REASONS) + exported("EventKind", EVENT_KINDS) +
         exported("StoppedBy", STOPPED_BY) + exported("BackendState", BACKEND_STATES) +
         exported("PreviewSource", PREVIEW_SOURCES) + exported("FrameSource", FRAME_SOURCES) +
         "\n" +
         "// The rig's facts and what the user calls each run, as the program has them: the page\n"
         "// shows these values and spells none of them itself.\n" +
         exported_facts("Rig", rig_facts()) + exported_facts("RunTitle", by_run_name(RUN_TITLES));
}

}  // namespace tavro
