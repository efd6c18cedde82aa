#include "bridge/encode.hpp"

#include "bridge/result.hpp"

namespace tavro {

namespace {

// An object of text members, in the order given.
Json text_members(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json object = Json::object();
  for (const auto& [key, value] : pairs) object[key] = value;
  return object;
}

// The members of each check's own findings, in the order the page reads them.
struct CheckMetaJson {
  Json operator()(std::monostate /*none*/) const { return Json::object(); }
  Json operator()(const setup::XcodeMeta& m) const { return {{"appstore", m.appstore}}; }
  Json operator()(const setup::ScriptsMeta& m) const {
    return {{"versions", text_members(m.versions)}};
  }
  Json operator()(const setup::EnvKeysMeta& m) const {
    Json r = Json::object();
    r["missing"] = m.missing;
    r["masked"] = text_members(m.masked);
    r["keys"] = m.keys;
    return r;
  }
  Json operator()(const setup::CheckoutMeta& m) const {
    return {{"cloned", m.cloned}, {"patched", m.patched}};
  }
  Json operator()(const setup::PhoneMeta& m) const {
    Json r = Json::object();
    r["found"] = m.found;
    r["configured"] = m.configured;
    r["offer_save"] = m.offer_save;
    r["suggest_udid"] = optional_json(m.suggest_udid);
    r["name"] = optional_json(m.name);
    r["ios_version"] = optional_json(m.ios_version);
    return r;
  }
};

}  // namespace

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

Json check_row_json(const setup::CheckRow& row) {
  Json r = Json::object();
  r["id"] = row.id;
  r["name"] = row.name;
  r["status"] = wire_text(setup::CHECK_STATUSES, row.status);
  r["detail"] = row.detail;
  r["fixable"] = row.fixable;
  r["optional"] = row.optional;
  r["fix_kind"] = row.fix_kind ? Json(wire_text(setup::FIX_KINDS, *row.fix_kind)) : Json(nullptr);
  r["fix_label"] = optional_json(row.fix_label);
  r["instructions"] = optional_json(row.instructions);
  r["meta"] = std::visit(CheckMetaJson{}, row.meta);
  return r;
}

Json setup_status_json(const setup::CheckRun& run) {
  Json r = ok_result();
  r["checks"] = Json::array();
  for (const setup::CheckRow& row : run.checks) r["checks"].push_back(check_row_json(row));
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
