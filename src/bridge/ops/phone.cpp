// The phone link: port forwards, the WebDriverAgent launch and its keep-alive switch, the dashboard
// status and the preview.
#include <algorithm>
#include <cmath>

#include "bridge/encode_link.hpp"
#include "bridge/ops/areas.hpp"
#include "bridge/result.hpp"
#include "health/probes.hpp"
#include "platform/system_words.hpp"
#include "settings/flags.hpp"
#include "supervision/preview.hpp"
#include "supervision/stream.hpp"

namespace tavro {

namespace {

Json get_status(Api& api, const Args& args);
Json start_phone_link(Api& api, const Args& args);
Json get_events(Api& api, const Args& args);
Json start_iproxy(Api& api, const Args& args);
Json start_wda(Api& api, const Args& args);
Json stop_wda(Api& api, const Args& args);
Json set_keep_alive(Api& api, const Args& args);
Json capture_screenshot(Api& api, const Args& args);
Json get_stream_frame(Api& api, const Args& args);
Json get_preview_prefs(Api& api, const Args& args);
Json set_preview_prefs(Api& api, const Args& args);
Json get_preview_source(Api& api, const Args& args);
Json set_preview_source(Api& api, const Args& args);

}  // namespace

std::span<const Operation> phone_operations() {
  static constexpr Operation rows[] = {
      // name, required and total argument counts, handler
      {"get_status", 0, 0, get_status},
      {"start_phone_link", 0, 0, start_phone_link},
      {"get_events", 1, 1, get_events},
      {"start_iproxy", 0, 0, start_iproxy},
      {"start_wda", 0, 0, start_wda},
      {"stop_wda", 0, 0, stop_wda},
      {"set_keep_alive", 1, 1, set_keep_alive},
      {"capture_screenshot", 0, 0, capture_screenshot},
      {"get_stream_frame", 1, 1, get_stream_frame},
      {"get_preview_prefs", 0, 0, get_preview_prefs},
      {"set_preview_prefs", 2, 2, set_preview_prefs},
      {"get_preview_source", 0, 0, get_preview_source},
      {"set_preview_source", 1, 1, set_preview_source},
  };
  return rows;
}

namespace {

// How long get_events waits for an event when none is newer than the reader's.
constexpr std::chrono::milliseconds EVENTS_WAIT{1000};

Json preview_result(const PreviewPrefs& prefs) {
  Json r = ok_result();
  r["enabled"] = prefs.enabled;
  r["rate"] = prefs.rate;
  return r;
}

// The backend's last answer: state, at (null before any).
Json backend_json(const BackendSeen& seen) {
  return {{"state", wire_text(BACKEND_STATES, seen.state)}, {"at", optional_json(seen.at)}};
}

// An update that did not start and was undone: from, to, at; null when there is none to tell.
Json rolled_back_json(const std::optional<RolledBack>& rolled_back) {
  if (!rolled_back) return nullptr;
  return {{"from", rolled_back->from}, {"to", rolled_back->to}, {"at", rolled_back->at}};
}

Json get_status(Api& api, const Args& /*args*/) {
  const auto settings = api.settings();
  const PhoneHealth health = probe_phone_health(settings->udid);
  // The probes are the truth about WebDriverAgent: the link reconciles its launch with them
  // before anything is read.
  api.link().observe(health);
  const LinkSnapshot link = api.link().snapshot();
  const LaunchSnapshot& l = link.launch;
  const JobsSnapshot j = api.processes().jobs();
  Json status = Json::object();
  status["phone"] = phone_listing_json(health.phone);
  // The built-in UDID names no phone of the user's: the page says so rather than blame a cable.
  status["phone"]["udid_is_default"] = settings->udid == api.store().defaults().udid;
  status["wda"] = {{"ok", health.wda}};
  status["iproxy"] = {{"ok", health.iproxy}};
  status["wda_state"] = wire_text(WDA_STATES, l.state);
  status["wda_error"] = optional_json(l.error);
  status["wda_error_kind"] = l.kind ? Json(wire_text(WDA_FAILURES, *l.kind)) : Json(nullptr);
  // The build output line behind a failure, so the page can show why without the whole log.
  status["wda_error_line"] = l.error ? optional_json(l.evidence) : Json(nullptr);
  status["setup"] = {{"running", j.setup_running},
                     {"name", optional_json(j.setup_name)},
                     {"exit", optional_json(j.setup_exit)}};
  status["tool"] = tool_json(j);
  status["keep_alive"] = keep_alive_json(link.keep_alive);
  const auto refused = api.notices().refusal();
  status["notices"] = {
      {"on", read_notifications(api.store())},
      {"last", api.notices().last()},
      {"refused", refused ? Json(notifications_refused_words(*refused)) : Json(nullptr)}};
  status["ok"] = true;
  status["env_ok"] = api.env()->missing.empty();
  status["link"] = link_json(link);
  status["forwards"] = {{"wda", link.wda_forward}, {"stream", link.stream_forward}};
  status["phone_last_listed"] = optional_json(link.last_listed);
  status["backend"] = backend_json(api.backend_seen());
  status["launch"] = launch_json(l);
  status["update_rolled_back"] = rolled_back_json(api.updater().take_rolled_back());
  return status;
}

Json start_phone_link(Api& api, const Args& /*args*/) {
  return outcome_result(api.link().start());
}

// The events after `after`, waiting up to a second for one (a long poll).
Json get_events(Api& api, const Args& args) {
  const Json& after_arg = args.at(0);
  const int64_t after = json_truth(after_arg) ? json_integer(after_arg) : 0;
  const EventPage page =
      api.events().since(static_cast<uint64_t>(std::max<int64_t>(0, after)), EVENTS_WAIT);
  Json r = ok_result();
  Json events = Json::array();
  for (const Event& e : page.events) events.push_back(event_json(e));
  r["events"] = std::move(events);
  r["next"] = page.next;
  r["gap"] = page.gap;
  return r;
}

Json start_iproxy(Api& api, const Args& /*args*/) {
  return outcome_result(api.link().start_forwards());
}

Json start_wda(Api& api, const Args& /*args*/) {
  return outcome_result(api.link().start_wda());
}

Json stop_wda(Api& api, const Args& /*args*/) {
  return outcome_result(api.link().stop_wda());
}

Json set_keep_alive(Api& api, const Args& args) {
  const bool on = json_truth(args.at(0));
  write_keep_alive(api.store(), on);
  api.link().set_keep_alive(on);
  Json r = ok_result();
  r["enabled"] = on;
  return r;
}

Json capture_screenshot(Api& /*api*/, const Args& /*args*/) {
  Json r = ok_result();
  r["frame"] = capture_wda_screenshot();
  return r;
}

// The newest picture of the phone's screen stream after `after`, waiting up to a second for it.
Json get_stream_frame(Api& api, const Args& args) {
  const Json& after_arg = args.at(0);
  const int64_t after = json_truth(after_arg) ? json_integer(after_arg) : 0;
  StreamFrame f =
      api.screen_stream().next_frame(static_cast<uint64_t>(std::max<int64_t>(0, after)));
  if (f.error) return error_result(*f.error);
  Json r = ok_result();
  r["seq"] = f.seq;
  // Moved, not copied: a frame is a picture's worth of Base64.
  r["frame"] = f.frame ? Json(std::move(*f.frame)) : Json(nullptr);
  // A tenth is all the page shows.
  r["fps"] = std::round(f.fps * 10) / 10;
  // Why no picture comes while the stream is up, when it knows; null otherwise.
  r["problem"] = f.problem ? Json(*f.problem) : Json(nullptr);
  return r;
}

Json get_preview_prefs(Api& api, const Args& /*args*/) {
  return preview_result(read_preview_prefs(api.store()));
}

Json set_preview_prefs(Api& api, const Args& args) {
  // Both read before anything is stored, so a bad rate stores nothing.
  const PreviewPrefs prefs{json_truth(args.at(0)), preview_rate(args.at(1))};
  write_preview_prefs(api.store(), prefs);
  return preview_result(prefs);
}

Json preview_source_result(PreviewSource source) {
  Json r = ok_result();
  r["source"] = wire_text(PREVIEW_SOURCES, source);
  return r;
}

Json get_preview_source(Api& api, const Args& /*args*/) {
  return preview_source_result(read_preview_source(api.store()));
}

Json set_preview_source(Api& api, const Args& args) {
  const Json& given = args.at(0);
  const auto source =
      given.is_string() ? from_wire(PREVIEW_SOURCES, given.get<std::string>()) : std::nullopt;
  if (!source) {
    return error_result("The preview's source is \"stream\" or \"screenshots\", not " +
                        json_text(given) + "; nothing was changed.");
  }
  write_preview_source(api.store(), *source);
  return preview_source_result(*source);
}

}  // namespace

}  // namespace tavro
