// The setup wizard: its thirteen checks, the script fixes, a found UDID and the ad-settings mark.
#include "base/errors.hpp"
#include "base/text.hpp"
#include "bridge/encode.hpp"
#include "bridge/ops/areas.hpp"
#include "bridge/ops/phone_scope.hpp"
#include "bridge/result.hpp"
#include "platform/resources.hpp"
#include "settings/flags.hpp"
#include "settings/phones.hpp"
#include "setup/setup_checks.hpp"
#include "setup/setup_fixes.hpp"

namespace tavro {

namespace {

Json get_setup_status(Api& api, const Args& args);
Json run_setup_check(Api& api, const Args& args);
Json fix_setup(Api& api, const Args& args);
Json save_found_udid(Api& api, const Args& args);
Json mark_ad_settings(Api& api, const Args& args);

}  // namespace

std::span<const Operation> setup_operations() {
  static constexpr Operation rows[] = {
      // name, required and total argument counts, handler
      {"get_setup_status", 0, 0, get_setup_status},
      {"run_setup_check", 1, 2, run_setup_check},
      {"fix_setup", 1, 1, fix_setup},
      {"save_found_udid", 1, 1, save_found_udid},
      {"mark_ad_settings", 1, 2, mark_ad_settings},
  };
  return rows;
}

namespace {

// A fresh setup context from the settings and flags as they stand now, whose phone checks look
// at phone `phone` (PhoneRefused when it is not listed).
setup::SetupContext setup_context(Api& api, const std::string& phone = FIRST_PHONE) {
  const auto s = api.settings();
  setup::SetupContext ctx;
  ctx.tavro_dir = s->tavro_dir;
  ctx.wda_dir = s->wda_dir;
  ctx.udid = s->udid;
  // The env file is read when the check asks, with the settings as they stand then.
  ctx.env = [&api] { return load_tavro_env(*api.settings()); };
  ctx.pm = &api.processes();
  ctx.ad_settings_done = read_ad_settings_done(api.store(), phone);
  ctx.patch_path = resource_path(setup::WDA_PATCH_RESOURCE);
  const RigPhone rig = api.listed_phone(phone);
  ctx.wda_port = rig.wda_port;
  ctx.stream_port = rig.stream_port;
  ctx.several = rig.several;
  if (phone != FIRST_PHONE) {
    ctx.udid = rig.udid;
    for (const RigPhone& other : api.rig_phones()) {
      if (other.id != phone) ctx.other_phones.push_back(other.udid);
    }
  }
  return ctx;
}

Json get_setup_status(Api& api, const Args& /*args*/) {
  const setup::CheckRun run = setup::run_checks(setup_context(api));
  write_setup_outcome(api.store(), setup::passed_by_id(run), run.all_required_ok);
  return setup_status_json(run);
}

// One check again (after its fix ended), by the rules of a full run, for the phone the optional
// second argument names; the Mac's own checks answer the same for every listed phone. The
// stored outcome of the last full run is left as it is: it records runs, not single rows.
Json run_setup_check(Api& api, const Args& args) {
  const std::string id = args.text(0, "id");
  const setup::SetupContext ctx = setup_context(api, phone_at(args, 1));
  const std::optional<setup::CheckRow> row = setup::run_check(ctx, id);
  if (!row) return error_result("No check named '" + id + "'.");
  Json r = ok_result();
  r["row"] = check_row_json(*row);
  return r;
}

Json fix_setup(Api& api, const Args& args) {
  const Json& id = args.at(0);
  // The refusal names the id as the page sent it.
  const std::string check_id = id.is_string() ? id.get<std::string>() : json_text(id);
  const auto script = setup::fix_command(check_id, setup_context(api));
  if (!script || script->empty()) return error_result("No automatic fix for '" + check_id + "'.");
  return outcome_result(
      api.processes().start_setup_fix(check_id, *script, "", setup::fix_environment()));
}

Json save_found_udid(Api& api, const Args& args) {
  const std::string udid = trim(args.optional_text(0, "udid").value_or(""));
  if (udid.empty()) return error_result("no UDID provided");
  Json data = Json::object();
  data["udid"] = udid;
  api.save_settings(data);
  Json r = ok_result();
  r["udid"] = api.settings()->udid;
  return r;
}

// The phone's ad settings marked done or not, for the phone the optional second argument names.
Json mark_ad_settings(Api& api, const Args& args) {
  const bool done = json_truth(args.at(0));
  const std::string phone = phone_at(args, 1);
  api.listed_phone(phone);  // refuses a phone that is not listed
  write_ad_settings_done(api.store(), phone, done);
  return ok_result();
}

}  // namespace
}  // namespace tavro
