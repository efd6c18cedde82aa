/*
 * Asks ideviceinstaller about one bundle id on one phone, and turns every way of failing to get
 * the listing into false.
 */
#include "health/phone_apps.hpp"

#include "platform/process.hpp"

namespace tavro {

bool app_installed(const std::string& udid, const std::string& bundle_id,
                   std::chrono::milliseconds limit) {
  if (udid.empty()) return false;
  try {
    const auto r = run_command({"ideviceinstaller", "-u", udid, "list", "--user", "-b", bundle_id},
                               limit, std::nullopt, OutputMode::stdout_only);
    // The id is matched anywhere in the output text; the listing's lines are not parsed.
    return !r.timed_out() && r.output.find(bundle_id) != std::string::npos;
  } catch (const std::exception&) {
    return false;  // not startable: nothing we can see is installed
  }
}

}  // namespace tavro
