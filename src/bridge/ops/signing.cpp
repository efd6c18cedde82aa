// Signing: the signing inspection, re-signing WebDriverAgent, its project in Xcode, and the
// photo importer's installation and status.
#include "signing/signing.hpp"

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/home.hpp"
#include "base/rig.hpp"
#include "bridge/encode.hpp"
#include "bridge/ops/areas.hpp"
#include "bridge/result.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/resources.hpp"
#include "signing/importer.hpp"

namespace tavro {

namespace {

Json get_signing(Api& api, const Args& args);
Json resign_wda(Api& api, const Args& args);
Json open_wda_xcode(Api& api, const Args& args);
Json install_importer(Api& api, const Args& args);
Json get_importer_status(Api& api, const Args& args);

}  // namespace

std::span<const Operation> signing_operations() {
  static constexpr Operation rows[] = {
      // name, required and total argument counts, handler
      {"get_signing", 0, 0, get_signing},
      {"resign_wda", 0, 0, resign_wda},
      {"open_wda_xcode", 0, 0, open_wda_xcode},
      {"install_importer", 0, 0, install_importer},
      {"get_importer_status", 0, 0, get_importer_status},
  };
  return rows;
}

namespace {

Json get_signing(Api& api, const Args& /*args*/) {
  Json status = signing_status_json(get_signing_status(profile_dirs(home_dir())));
  const auto s = api.settings();
  status["udid"] = s->udid;
  status["wda_dir"] = s->wda_dir;
  return status;
}

// Re-signing is a fresh launch: xcodebuild signs WebDriverAgent again as it builds it.
Json resign_wda(Api& api, const Args& /*args*/) {
  const auto s = api.settings();
  return outcome_result(api.link().start_wda_at(s->wda_dir, s->udid));
}

Json open_wda_xcode(Api& api, const Args& /*args*/) {
  const std::string project = wda_project_path(api.settings()->wda_dir);
  if (!path_exists(project)) return error_result("WebDriverAgent project not found at " + project);
  const auto problem = run_opener(open_path_command(project));
  return problem ? error_result("Couldn't open Xcode: " + *problem) : ok_result();
}

Json install_importer(Api& api, const Args& /*args*/) {
  return outcome_result(tavro::install_importer(
      api.processes(),
      {resource_path(IMPORTER_SOURCE), api.settings()->udid, profile_dirs(home_dir())}));
}

Json get_importer_status(Api& api, const Args& /*args*/) {
  return importer_status_json(importer_status(api.processes(), api.settings()->udid));
}

}  // namespace
}  // namespace tavro
