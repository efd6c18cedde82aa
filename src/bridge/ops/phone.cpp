// The phone link: port forwards, the WebDriverAgent launch, the dashboard status and the preview.
#include "bridge/ops/areas.hpp"
#include "bridge/result.hpp"
#include "health/status.hpp"
#include "runs/tool_output.hpp"
#include "settings/flags.hpp"
#include "supervision/preview.hpp"

namespace tavro {

namespace {

Json get_status(Api& api, const Args& args);
Json start_iproxy(Api& api, const Args& args);
Json start_wda(Api& api, const Args& args);
Json stop_wda(Api& api, const Args& args);
Json capture_screenshot(Api& api, const Args& args);
Json get_preview_prefs(Api& api, const Args& args);
Json set_preview_prefs(Api& api, const Args& args);

}  // namespace

std::span<const Operation> phone_operations() {
  static constexpr Operation rows[] = {
      // name, required and total argument counts, handler
      {"get_status", 0, 0, get_status},
      {"start_iproxy", 0, 0, start_iproxy},
      {"start_wda", 0, 0, start_wda},
      {"stop_wda", 0, 0, stop_wda},
      {"capture_screenshot", 0, 0, capture_screenshot},
      {"get_preview_prefs", 0, 0, get_preview_prefs},
      {"set_preview_prefs", 2, 2, set_preview_prefs},
  };
  return rows;
}

namespace {

Json preview_result(const PreviewPrefs& prefs) {
  Json r = ok_result();
  r["enabled"] = prefs.enabled;
  r["rate"] = prefs.rate;
  return r;
}

Json get_status(Api& api, const Args& /*args*/) {
  const PhoneHealth health = probe_phone_health(api.settings()->udid);
  // The probe is the truth about WebDriverAgent; the recorded state follows it before it is read.
  api.processes().reconcile_wda_state(health.wda);
  const JobsSnapshot j = api.processes().jobs();
  Json status = Json::object();
  status["phone"] = health.phone;
  status["wda"] = {{"ok", health.wda}};
  status["iproxy"] = {{"ok", health.iproxy}};
  status["wda_state"] = wire_text(WDA_STATES, j.wda_state);
  status["wda_error"] = optional_json(j.wda_error);
  status["wda_error_kind"] =
      j.wda_error_kind ? Json(wire_text(WDA_FAILURES, *j.wda_error_kind)) : Json(nullptr);
  status["setup"] = {{"running", j.setup_running},
                     {"name", optional_json(j.setup_name)},
                     {"exit", optional_json(j.setup_exit)}};
  status["tool"] = {{"running", j.tool_running},
                    {"name", optional_json(j.tool_name)},
                    {"started_at", optional_json(j.tool_started_at)},
                    {"finished_at", optional_json(j.tool_finished_at)},
                    {"exit_code", optional_json(j.tool_exit_code)},
                    {"stopped", j.tool_stopped}};
  status["tool"].update(ToolOutput::findings_of(j.tool_output.get()));
  status["ok"] = true;
  status["env_ok"] = api.env()->missing.empty();
  return status;
}

Json start_iproxy(Api& api, const Args& /*args*/) {
  return outcome_result(api.processes().start_iproxy());
}

Json start_wda(Api& api, const Args& /*args*/) {
  const auto s = api.settings();
  return outcome_result(api.processes().start_wda(s->wda_dir, s->udid));
}

Json stop_wda(Api& api, const Args& /*args*/) {
  return outcome_result(api.processes().stop_wda());
}

Json capture_screenshot(Api& /*api*/, const Args& /*args*/) {
  Json r = ok_result();
  r["frame"] = capture_wda_screenshot();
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

}  // namespace

}  // namespace tavro
