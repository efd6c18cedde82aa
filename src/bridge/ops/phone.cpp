// The phone link: port forwards, the WebDriverAgent launch and its keep-alive switch, the dashboard
// status and the preview.
#include <algorithm>
#include <cmath>

#include "bridge/encode_link.hpp"
#include "bridge/ops/areas.hpp"
#include "bridge/ops/phone_scope.hpp"
#include "bridge/result.hpp"
#include "health/probes.hpp"
#include "platform/system_words.hpp"
#include "settings/flags.hpp"
#include "settings/phones.hpp"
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
      {"start_phone_link", 0, 1, start_phone_link},
      {"get_events", 1, 1, get_events},
      {"start_iproxy", 0, 1, start_iproxy},
      {"start_wda", 0, 1, start_wda},
      {"stop_wda", 0, 1, stop_wda},
      {"set_keep_alive", 1, 2, set_keep_alive},
      {"capture_screenshot", 0, 1, capture_screenshot},
      {"get_stream_frame", 1, 2, get_stream_frame},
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

// `act` on the link of the phone the argument at `i` names; an unknown phone is refused in words
// (PhoneRefused, answered by the bridge).
template <typename Act>
Json on_link(Api& api, const Args& args, size_t i, Act act) {
  return act(api.link(phone_at(args, i)));
}

// What the status says of one phone's link, read after the link has observed the probes:
// phone, wda, iproxy, wda_state, wda_error, wda_error_kind, wda_error_line, keep_alive, link,
// forwards, launch and phone_last_listed, by those names.
struct PhoneStatus {
  Json phone, wda, iproxy, wda_state, wda_error, wda_error_kind, wda_error_line, keep_alive, link,
      forwards, launch, phone_last_listed;
};

PhoneStatus phone_status(Api& api, PhoneLink& phone_link, const RigPhone& phone,
                         const PhoneHealth& health) {
  // The probes are the truth about WebDriverAgent: the link reconciles its launch with them
  // before anything is read.
  phone_link.observe(health);
  const LinkSnapshot link = phone_link.snapshot();
  const LaunchSnapshot& l = link.launch;
  PhoneStatus st;
  st.phone = phone_listing_json(health.phone);
  // The built-in UDID names no phone of the user's: the page says so rather than blame a cable.
  st.phone["udid_is_default"] = phone.udid == api.store().defaults().udid;
  st.wda = {{"ok", health.wda}};
  st.iproxy = {{"ok", health.iproxy}};
  st.wda_state = wire_text(WDA_STATES, l.state);
  st.wda_error = optional_json(l.error);
  st.wda_error_kind = l.kind ? Json(wire_text(WDA_FAILURES, *l.kind)) : Json(nullptr);
  // The build output line behind a failure, so the page can show why without the whole log.
  st.wda_error_line = l.error ? optional_json(l.evidence) : Json(nullptr);
  st.keep_alive = keep_alive_json(link.keep_alive);
  st.link = link_json(link);
  st.forwards = {{"wda", link.wda_forward}, {"stream", link.stream_forward}};
  st.launch = launch_json(l);
  st.phone_last_listed = optional_json(link.last_listed);
  return st;
}

// One entry of `phones`: id, name, then the same members as the status's own for that phone,
// `tool` its own tool slot's.
Json phone_entry(const RigPhone& phone, PhoneStatus st, Json tool) {
  Json e = Json::object();
  e["id"] = phone.id;
  e["name"] = phone.name;
  e["phone"] = std::move(st.phone);
  e["wda"] = std::move(st.wda);
  e["iproxy"] = std::move(st.iproxy);
  e["wda_state"] = std::move(st.wda_state);
  e["wda_error"] = std::move(st.wda_error);
  e["wda_error_kind"] = std::move(st.wda_error_kind);
  e["wda_error_line"] = std::move(st.wda_error_line);
  e["tool"] = std::move(tool);
  e["keep_alive"] = std::move(st.keep_alive);
  e["link"] = std::move(st.link);
  e["forwards"] = std::move(st.forwards);
  e["launch"] = std::move(st.launch);
  e["phone_last_listed"] = std::move(st.phone_last_listed);
  return e;
}

Json get_status(Api& api, const Args& /*args*/) {
  api.refresh_phones();
  const std::vector<RigPhone> phones = api.rig_phones();
  // One phone listing and one process listing answer for every phone.
  const std::vector<PhoneHealth> health = probe_phones_health(phones);
  std::vector<PhoneStatus> each;
  for (size_t i = 0; i < phones.size(); ++i) {
    each.push_back(phone_status(api, api.link(phones[i].id), phones[i], health[i]));
  }
  const JobsSnapshot j = api.processes().jobs();
  const PhoneStatus& first = each.front();
  Json status = Json::object();
  status["phone"] = first.phone;
  status["wda"] = first.wda;
  status["iproxy"] = first.iproxy;
  status["wda_state"] = first.wda_state;
  status["wda_error"] = first.wda_error;
  status["wda_error_kind"] = first.wda_error_kind;
  status["wda_error_line"] = first.wda_error_line;
  status["setup"] = {{"running", j.setup_running},
                     {"name", optional_json(j.setup_name)},
                     {"exit", optional_json(j.setup_exit)}};
  status["tool"] = tool_json(j);
  status["keep_alive"] = first.keep_alive;
  const auto refused = api.notices().refusal();
  status["notices"] = {
      {"on", read_notifications(api.store())},
      {"last", api.notices().last()},
      {"refused", refused ? Json(notifications_refused_words(*refused)) : Json(nullptr)}};
  status["ok"] = true;
  status["env_ok"] = api.env()->missing.empty();
  status["link"] = first.link;
  status["forwards"] = first.forwards;
  status["phone_last_listed"] = first.phone_last_listed;
  status["backend"] = backend_json(api.backend_seen());
  status["launch"] = first.launch;
  status["update_rolled_back"] = rolled_back_json(api.updater().take_rolled_back());
  Json entries = Json::array();
  for (size_t i = 0; i < phones.size(); ++i) {
    const Json tool = tool_json(i == 0 ? j : api.processes().jobs(phones[i].id));
    entries.push_back(phone_entry(phones[i], std::move(each[i]), tool));
  }
  status["phones"] = std::move(entries);
  return status;
}

Json start_phone_link(Api& api, const Args& args) {
  return on_link(api, args, 0, [](PhoneLink& link) { return outcome_result(link.start()); });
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

Json start_iproxy(Api& api, const Args& args) {
  return on_link(api, args, 0,
                 [](PhoneLink& link) { return outcome_result(link.start_forwards()); });
}

Json start_wda(Api& api, const Args& args) {
  return on_link(api, args, 0, [](PhoneLink& link) { return outcome_result(link.start_wda()); });
}

Json stop_wda(Api& api, const Args& args) {
  return on_link(api, args, 0, [](PhoneLink& link) { return outcome_result(link.stop_wda()); });
}

Json set_keep_alive(Api& api, const Args& args) {
  const bool on = json_truth(args.at(0));
  const std::string phone = phone_at(args, 1);
  return on_link(api, args, 1, [&](PhoneLink& link) {
    save_phone_keep_alive(api.store(), phone, on);
    link.set_keep_alive(on);
    Json r = ok_result();
    r["enabled"] = on;
    return r;
  });
}

// `act` on the phone the argument at `i` names; an unknown phone is refused in words.
template <typename Act>
Json on_phone(Api& api, const Args& args, size_t i, Act act) {
  return act(api.listed_phone(phone_at(args, i)));
}

Json capture_screenshot(Api& api, const Args& args) {
  return on_phone(api, args, 0, [](const RigPhone& phone) {
    Json r = ok_result();
    r["frame"] = capture_wda_screenshot(screenshot_url(phone.wda_port));
    return r;
  });
}

// The newest picture of the phone's screen stream after `after`, waiting up to a second for it.
Json get_stream_frame(Api& api, const Args& args) {
  const Json& after_arg = args.at(0);
  const int64_t after = json_truth(after_arg) ? json_integer(after_arg) : 0;
  ScreenStream& stream = api.screen_stream(phone_at(args, 1));
  StreamFrame f = stream.next_frame(static_cast<uint64_t>(std::max<int64_t>(0, after)));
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
