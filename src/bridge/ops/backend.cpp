// The backend's data views: counts, ads, codes, the behaviour config and reference sets.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "backend/behaviour_config.hpp"
#include "backend/daily_counts.hpp"
#include "backend/reference_sets.hpp"
#include "base/base64.hpp"
#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "bridge/encode.hpp"
#include "bridge/ops/areas.hpp"
#include "bridge/result.hpp"
#include "settings/flags.hpp"

namespace tavro {

namespace {

Json get_dashboard_counts(Api& api, const Args& args);
Json get_daily_counts(Api& api, const Args& args);
Json test_backend_connection(Api& api, const Args& args);
Json get_ads(Api& api, const Args& args);
Json delete_ads(Api& api, const Args& args);
Json get_codes(Api& api, const Args& args);
Json set_code_used(Api& api, const Args& args);
Json get_config(Api& api, const Args& args);
Json save_config(Api& api, const Args& args);
Json reset_config(Api& api, const Args& args);
Json list_references(Api& api, const Args& args);
Json upload_reference(Api& api, const Args& args);
Json delete_reference(Api& api, const Args& args);
Json move_reference(Api& api, const Args& args);

}  // namespace

std::span<const Operation> backend_operations() {
  static constexpr Operation rows[] = {
      // name, required and total argument counts, handler
      {"get_dashboard_counts", 0, 0, get_dashboard_counts},
      {"get_daily_counts", 0, 1, get_daily_counts},
      {"test_backend_connection", 0, 0, test_backend_connection},
      {"get_ads", 1, 2, get_ads},
      {"delete_ads", 1, 1, delete_ads},
      {"get_codes", 0, 0, get_codes},
      {"set_code_used", 2, 2, set_code_used},
      {"get_config", 0, 0, get_config},
      {"save_config", 1, 1, save_config},
      {"reset_config", 0, 0, reset_config},
      {"list_references", 1, 1, list_references},
      {"upload_reference", 3, 3, upload_reference},
      {"delete_reference", 2, 2, delete_reference},
      {"move_reference", 3, 3, move_reference},
  };
  return rows;
}

namespace {

constexpr int kAdsPage = 100;

// Ids as the page sends them: texts or numbers, trimmed, empty ones dropped, order kept.
std::vector<std::string> cleaned_ids(const Json& ids) {
  if (ids.is_null()) return {};
  if (!ids.is_array()) throw type_error(std::string("ids must be a list, not ") + ids.type_name());
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string text = trim(id.is_string() ? id.get<std::string>() : json_text(id));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::string id_text(const Json& id) {
  return id.is_string() ? id.get<std::string>() : json_text(id);
}

Json get_dashboard_counts(Api& api, const Args& /*args*/) {
  return today_counts_json(api.require_sb()->counts_today());
}

// Ads and codes stored per day over the last `days` days (30 unless given), oldest first. Days
// that are over come from what was kept after an earlier call; the new ones are kept for the next.
Json get_daily_counts(Api& api, const Args& args) {
  const int64_t days = json_integer(args.get_or(0, 30));
  if (days < 1 || days > DAILY_COUNTS_MAX_DAYS) {
    throw value_error("days must be from 1 to " + std::to_string(DAILY_COUNTS_MAX_DAYS));
  }
  const auto sb = api.require_sb();
  const Json kept = read_daily_counts(api.store());
  const DailyCounts counted = count_daily(*sb, static_cast<int>(days), kept, std::time(nullptr));
  if (counted.kept != kept) write_daily_counts(api.store(), counted.kept);
  Json r = ok_result();
  r["days"] = day_counts_json(counted.days);
  return r;
}

// {ok, answered, said}: whether the backend's address and key work, as the user reads it.
Json test_backend_connection(Api& api, const Args& /*args*/) {
  const ConnectionTest test = api.require_sb()->test_connection();
  Json r = ok_result();
  r["answered"] = test.answered;
  r["said"] = test.said;
  return r;
}

// One page of the ads table: 100 rows, newest first, after the first `offset` (default 0), so
// the page can load older ads past the first hundred.
Json get_ads(Api& api, const Args& args) {
  const bool suspicious_only = json_truth(args.at(0));
  const int64_t offset = std::max<int64_t>(0, json_integer(args.get_or(1, 0)));
  Json r = ok_result();
  r["ads"] = api.require_sb()->get_ads(suspicious_only, kAdsPage, offset);
  return r;
}

Json delete_ads(Api& api, const Args& args) {
  const auto ids = cleaned_ids(args.at(0));
  if (ids.empty()) return error_result("No ads selected.");
  const AdDeletion deletion = api.require_sb()->delete_ads(ids);
  if (deletion.images_failed > 0) {
    print_line("[delete_ads] " + std::to_string(deletion.images_failed) + " of " +
               std::to_string(deletion.image_count) +
               " screenshot object(s) could not be removed (already gone or permissions) \u2014 "
               "rows deleted anyway.");
  }
  return ad_deletion_json(deletion);
}

Json get_codes(Api& api, const Args& /*args*/) {
  Json r = ok_result();
  r["codes"] = api.require_sb()->get_codes(200);
  return r;
}

Json set_code_used(Api& api, const Args& args) {
  const std::string id = id_text(args.at(0));
  const bool used = json_truth(args.at(1));
  api.require_sb()->set_code_used(id, used);
  return ok_result();
}

Json get_config(Api& api, const Args& /*args*/) {
  Json r = ok_result();
  r["config"] = api.require_sb()->get_config();
  r["defaults"] = config_defaults();
  return r;
}

Json save_config(Api& api, const Args& args) {
  // Converted and checked before the backend is needed, so a bad pair is reported anyway.
  const Json fields = convert_config_fields(args.at(0));
  if (auto problem = check_config_pairs(fields)) return error_result(*problem);
  api.require_sb()->save_config(fields);
  return ok_result();
}

Json reset_config(Api& api, const Args& /*args*/) {
  const Json defaults = config_defaults();
  api.require_sb()->save_config(defaults);
  Json r = ok_result();
  r["config"] = defaults;
  return r;
}

Json list_references(Api& api, const Args& args) {
  const std::string& bucket = args.text(0, "bucket");
  Json r = ok_result();
  r["files"] = listed_files_json(api.require_sb()->list_bucket(bucket));
  return r;
}

Json upload_reference(Api& api, const Args& args) {
  const std::string& bucket = args.text(0, "bucket");
  const std::string& filename = args.text(1, "filename");
  const std::string& b64 = args.text(2, "b64data");
  tavro::upload_reference(*api.require_sb(), bucket, filename, b64);
  return ok_result();
}

Json delete_reference(Api& api, const Args& args) {
  const std::string& bucket = args.text(0, "bucket");
  const std::string& name = args.text(1, "name");
  api.require_sb()->delete_object(bucket, name);
  return ok_result();
}

Json move_reference(Api& api, const Args& args) {
  const std::string& from = args.text(0, "from_bucket");
  const std::string& to = args.text(1, "to_bucket");
  const std::string& name = args.text(2, "name");
  return outcome_result(tavro::move_reference([&api] { return api.require_sb(); }, from, to, name));
}

}  // namespace

}  // namespace tavro
