#include "bridge/encode.hpp"

#include "bridge/result.hpp"

namespace tavro {

Json signing_status_json(const SigningStatus& status) {
  Json r = ok_result();
  r["identities"] = status.identities;
  r["identities_ok"] = status.identities_ok;
  r["profile_dirs"] = status.profile_dirs;
  r["profile_count"] = status.profile_count;
  r["state"] = wire_text(PROFILE_STATES, status.state());
  if (status.chosen) {
    const ChosenProfile& c = *status.chosen;
    r["team"] = c.profile.team;
    r["app_id"] = c.profile.app_id;
    r["profile_name"] = c.profile.name;
    r["expiry_iso"] =
        c.profile.expiration ? Json(expiry_iso(*c.profile.expiration)) : Json(nullptr);
    r["days_remaining"] = optional_json(c.grade.days_remaining);
    r["matched_by"] = c.matched_by;
    r["note"] = optional_json(c.note);
  }
  r["discovery_log"] = status.discovery_log;
  return r;
}

Json setup_status_json(const setup::CheckRun& run) {
  Json r = ok_result();
  r["checks"] = run.checks;
  r["all_required_ok"] = run.all_required_ok;
  return r;
}

Json importer_status_json(const ImporterStatus& status) {
  Json r = ok_result();
  r["installed"] = status.installed;
  r["running"] = status.running;
  r["last_exit"] = optional_json(status.last_exit);
  return r;
}

}  // namespace tavro
