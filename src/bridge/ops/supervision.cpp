// The live log, the phone link, the dashboard status and the preview.
#include "base/result.hpp"
#include "bridge/api.hpp"
#include "health/status.hpp"
#include "supervision/preview.hpp"

namespace tavro {

Json Api::stop_tool(const Args& /*args*/) {
  return pm_.stop_tool();
}

// Answers the entries after index `since` and the index to ask from next; a null, zero or false
// `since` asks from 0.
Json Api::get_live_log(const Args& args) {
  const Json& since = args.at(0);
  const int64_t n = json_truth(since) ? json_integer(since) : 0;
  Json lines = Json::array();
  int64_t next = n;
  for (const LogEntry& e : pm_.get_log_since(n)) {
    // Each entry's own index, so `next` ends as the last one returned and stays at `since` when
    // nothing is new; polling again with it gets only newer lines.
    next = e.i;
    lines.push_back(e.to_json());
  }
  Json r = ok_result();
  r["lines"] = std::move(lines);
  r["next"] = next;
  return r;
}

Json Api::clear_live_log(const Args& /*args*/) {
  pm_.clear_log();
  return ok_result();
}

Json Api::start_iproxy(const Args& /*args*/) {
  return pm_.start_iproxy();
}

Json Api::start_wda(const Args& /*args*/) {
  const auto s = settings();
  return pm_.start_wda(s->wda_dir, s->udid);
}

Json Api::stop_wda(const Args& /*args*/) {
  return pm_.stop_wda();
}

Json Api::get_status(const Args& /*args*/) {
  Json status = tavro::get_status(settings()->udid, pm_);
  status["ok"] = true;
  // True only when the env state lists no missing key.
  status["env_ok"] = env_state()->missing.empty();
  return status;
}

Json Api::capture_screenshot(const Args& /*args*/) {
  Json r = ok_result();
  r["frame"] = capture_wda_screenshot();
  return r;
}

namespace {

// The preview rates the page offers; anything else falls back to the default.
int64_t preview_rate(const Json& value) {
  const int64_t rate = json_integer(value);
  // For example 5 stays 5, while 3 or 10 comes back as 2.
  return rate == 1 || rate == 2 || rate == 5 ? rate : 2;
}

Json preview_prefs(bool enabled, int64_t rate) {
  Json r = ok_result();
  r["enabled"] = enabled;
  r["rate"] = rate;
  return r;
}

}  // namespace

Json Api::get_preview_prefs(const Args& /*args*/) {
  // Unset flags read as off and 2; the stored rate goes through preview_rate again, so a stored 4
  // is answered as 2.
  return preview_prefs(json_truth(store_.get_flag("preview_enabled", false)),
                       preview_rate(store_.get_flag("preview_rate", 2)));
}

Json Api::set_preview_prefs(const Args& args) {
  const bool enabled = json_truth(args.at(0));
  const int64_t rate = preview_rate(args.at(1));  // before anything is stored
  store_.set_flag("preview_enabled", enabled);
  // The rate is already checked here, so a request for 10 saves 2.
  store_.set_flag("preview_rate", rate);
  return preview_prefs(enabled, rate);
}

}  // namespace tavro
