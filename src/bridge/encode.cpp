/*
 * Turns subsystem results into the JSON objects the page reads. Enums become texts through their
 * wire tables with wire_text, and optional members go through optional_json or an explicit null.
 * Standalone answers start from ok_result(), while today_counts_json and ad_deletion_json write ok
 * after their counts. A check row's meta is encoded by visiting its variant with CheckMetaJson.
 */
#include "bridge/encode.hpp"

#include "bridge/result.hpp"

namespace tavro {

namespace {

// An object of text members, in the order given.
Json text_members(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json object = Json::object();
  // Assigning through object[key] means a repeated key keeps the last value given.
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
  // The state goes through PROFILE_STATES; a value without a row would be sent as an empty text.
  r["state"] = wire_text(PROFILE_STATES, status.state());
  // The profile members exist only when a profile was chosen, so the page sees them absent, not
  // null, otherwise.
  if (status.chosen) {
    const ChosenProfile& c = *status.chosen;
    r["team"] = c.profile.team;
    r["app_id"] = c.profile.app_id;
    r["profile_name"] = c.profile.name;
    // An unknown expiration is sent as null instead of being left out.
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
  // Null when the check offers no fix kind; otherwise its FIX_KINDS text.
  r["fix_kind"] = row.fix_kind ? Json(wire_text(setup::FIX_KINDS, *row.fix_kind)) : Json(nullptr);
  r["fix_label"] = optional_json(row.fix_label);
  r["instructions"] = optional_json(row.instructions);
  r["meta"] = std::visit(CheckMetaJson{}, row.meta);
  return r;
}

Json setup_status_json(const setup::CheckRun& run) {
  Json r = ok_result();
  r["checks"] = Json::array();
  // Rows keep the order of run.checks.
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

Json today_counts_json(const TodayCounts& today) {
  Json r = Json::object();
  r["ads_today"] = today.ads;
  r["codes_today"] = today.codes;
  // ok comes after the counts, matching the member order the header gives.
  r["ok"] = true;
  return r;
}

Json ad_deletion_json(const AdDeletion& deletion) {
  Json r = Json::object();
  r["deleted"] = deletion.deleted;
  r["images_deleted"] = deletion.images_deleted;
  r["images_failed"] = deletion.images_failed;
  r["image_count"] = deletion.image_count;
  r["ok"] = true;
  return r;
}

Json day_counts_json(const std::vector<DayCount>& days) {
  Json out = Json::array();
  for (const DayCount& day : days) {
    out.push_back({{"date", day.date}, {"ads", day.ads}, {"codes", day.codes}});
  }
  return out;
}

Json listed_files_json(const std::vector<ListedFile>& files) {
  Json out = Json::array();
  for (const ListedFile& f : files) {
    Json file = Json::object();
    file["name"] = f.name;
    file["created_at"] = f.created_at;
    file["size"] = f.size;
    file["url"] = optional_json(f.url);
    out.push_back(std::move(file));
  }
  return out;
}

Json poster_folder_json(const PosterFolder& folder) {
  Json items = Json::array();
  for (const PosterItem& item : folder.items) {
    items.push_back(
        {{"name", item.name}, {"kind", wire_text(POST_KINDS, item.kind)}, {"images", item.images}});
  }
  Json r = Json::object();
  r["valid"] = folder.valid;
  // unposted is the number of items, so it always equals the length of items.
  r["unposted"] = folder.items.size();
  r["items"] = std::move(items);
  // error is present only when the folder reports one; otherwise the member is absent.
  if (folder.error) r["error"] = *folder.error;
  return r;
}

Json post_row_json(const PostRow& post) {
  Json r = Json::object();
  r["timestamp"] = optional_json(post.timestamp);
  r["item"] = optional_json(post.item);
  r["kind"] = optional_json(post.kind);
  r["caption"] = optional_json(post.caption);
  r["published"] = optional_json(post.published);
  r["tavro_code"] = optional_json(post.tavro_code);
  return r;
}

}  // namespace tavro
