/*
 * Builds the page's JSON for the phone listing, the tool slot, keep-alive, the launch process and
 * events. Optional enum values go through optional_wire, which writes the wire text or null. Each
 * event first gets the seq, at and kind members that every kind shares, then EventMembers, visited
 * on its body, adds the members of that kind.
 */
#include "bridge/encode_link.hpp"

#include <cmath>

#include "bridge/result.hpp"
#include "runs/tool_output.hpp"

namespace tavro {

namespace {

template <typename Enum, std::size_t N>
Json optional_wire(const std::array<WireName<Enum>, N>& table, const std::optional<Enum>& value) {
  return value ? Json(wire_text(table, *value)) : Json(nullptr);
}

// Waits are whole seconds in the product; tests' shorter ones keep their fraction.
double seconds(std::chrono::milliseconds wait) {
  // Milliseconds become fractional seconds: 1500 ms is 1.5 and 30000 ms is 30.
  return static_cast<double>(wait.count()) / 1000.0;
}

struct EventMembers {
  Json& out;
  void operator()(const LinkChanged& e) const {
    out["state"] = wire_text(LINK_STATES, e.state);
    out["reason"] = optional_wire(LINK_REASONS, e.reason);
    out["was"] = wire_text(LINK_STATES, e.was);
  }
  void operator()(const RunStarted& e) const {
    out["run_id"] = e.run_id;
    out["name"] = e.name;
  }
  void operator()(const RunEnded& e) const {
    out["run_id"] = e.run_id;
    out["name"] = e.name;
    out["end"] = wire_text(RUN_ENDS, e.end);
    out["exit_code"] = optional_json(e.exit_code);
    out["stopped_by"] = optional_wire(STOPPED_BY, e.stopped_by);
  }
  void operator()(const KeepAliveAttempt& e) const {
    out["cause"] = wire_text(RESTART_CAUSES, e.cause);
    out["attempt"] = e.number;
    out["next_wait"] = seconds(e.next_wait);
  }
  void operator()(const KeepAliveGaveUp& e) const {
    out["reason"] = wire_text(GIVE_UP_REASONS, e.reason);
    out["detail"] = e.detail;
  }
};

}  // namespace

Json phone_listing_json(const PhoneListing& listing) {
  Json r = Json::object();
  r["ok"] = listing.ok;
  r["detail"] = listing.detail;
  // found is present only when listing.found holds a value.
  if (listing.found) r["found"] = *listing.found;
  return r;
}

Json tool_json(const JobsSnapshot& j) {
  // end is derived from the whole snapshot by run_end and is sent as null when run_end gives
  // nothing.
  const std::optional<RunEnd> end = run_end(j);
  Json tool = {{"running", j.tool_running},
               {"name", optional_json(j.tool_name)},
               {"started_at", optional_json(j.tool_started_at)},
               {"finished_at", optional_json(j.tool_finished_at)},
               {"exit_code", optional_json(j.tool_exit_code)},
               {"stopped", j.tool_stopped},
               {"end", optional_wire(RUN_ENDS, end)}};
  // The findings from the tool output are merged in before run_id, which keeps run_id last, as the
  // header orders it.
  tool.update(ToolOutput::findings_of(j.tool_output.get()));
  tool["run_id"] = optional_json(j.tool_run_id);
  return tool;
}

Json keep_alive_json(const KeepAliveSnapshot& k) {
  // given_up stays null unless keep-alive gave up; a missing detail is then sent as an empty text.
  Json given_up = nullptr;
  if (k.given_up) {
    given_up = {{"reason", wire_text(GIVE_UP_REASONS, *k.given_up)},
                {"detail", k.given_up_detail.value_or("")}};
  }
  return {{"on", k.on},
          {"attempts_today", k.attempts_today},
          {"last_restart", optional_json(k.last_restart)},
          {"last_cause", optional_wire(RESTART_CAUSES, k.last_cause)},
          {"given_up", given_up}};
}

Json link_json(const LinkSnapshot& link) {
  return {{"state", wire_text(LINK_STATES, link.view.state)},
          {"reason", optional_wire(LINK_REASONS, link.view.reason)},
          {"since", link.since}};
}

Json launch_json(const LaunchSnapshot& launch) {
  return {{"running", launch.running},
          {"pid", optional_json(launch.running_pid)},
          {"since", optional_json(launch.running_since)}};
}

Json event_json(const Event& event) {
  Json out = {
      {"seq", event.seq}, {"at", event.at}, {"kind", wire_text(EVENT_KINDS, kind_of(event.body))}};
  std::visit(EventMembers{out}, event.body);
  // phone is added only for events tied to a phone and carries only its id.
  if (event.phone) out["phone"] = event.phone->id;
  return out;
}

}  // namespace tavro
