// The photo importer: a small companion iPhone app (TavroImporter) that moves the images the
// poster drops into its Documents/inbox into Photos. It is development-signed, so each Mac
// builds it from the project shipped beside the program with the team that signs
// WebDriverAgent, and installs it on the configured phone. The build runs as a setup step of
// the ProcessManager, streaming into the live log.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "base/rig.hpp"
#include "signing/signing.hpp"
#include "supervision/process_manager.hpp"

namespace tavro {

inline constexpr const char* IMPORTER_STEP = "install-importer";
// The project beside the program, relative to the resource root.
inline constexpr const char* IMPORTER_SOURCE = "resources/TavroImporter";
// The installed test asks the phone, which can be slow to answer.
inline constexpr std::chrono::seconds IMPORTER_CHECK_LIMIT{12};

// The team id in a signing status: the chosen profile's app_id up to the first "."; "" without
// a chosen profile.
std::string signing_team_id(const SigningStatus& status);

// The build-and-install script: copies `source` into a fresh work folder under Application
// Support, builds it for `udid` with DEVELOPMENT_TEAM=`team` and installs the app. Every value
// enters the script as one shell-quoted word.
std::string importer_script(const std::string& source, const std::string& team,
                            const std::string& udid);

struct ImporterSetup {
  std::string source;                     // the TavroImporter project folder
  std::string udid;                       // the configured phone
  std::vector<std::string> profile_dirs;  // where the signing inspection looks
};

// Refuses without a signing team, a phone or the project; otherwise starts the script as the
// setup step "install-importer" with a copy of this program's environment and returns
// start_setup_fix's result.
Outcome install_importer(ProcessManager& pm, const ImporterSetup& setup);

struct ImporterStatus {
  bool installed = false;        // asked of the phone, up to IMPORTER_CHECK_LIMIT
  bool running = false;          // the latest setup step is an installation, still running
  std::optional<int> last_exit;  // that installation's exit status, once it ended
};
ImporterStatus importer_status(const ProcessManager& pm, const std::string& udid);

}  // namespace tavro
