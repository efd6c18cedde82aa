/*
 * Builds and installs the TavroImporter companion app and reports on it. install_importer runs a
 * full signing inspection only to learn the team, refuses when the team, the phone id or the
 * project folder is missing, and otherwise hands a generated shell script to the ProcessManager's
 * setup-fix runner under IMPORTER_STEP. importer_status reads the runner's snapshot for that step
 * name and asks the phone whether the bundle is installed.
 */
#include "signing/importer.hpp"

#include <filesystem>

#include "base/shell.hpp"
#include "health/phone_apps.hpp"
#include "platform/process.hpp"
#include "signing/signing.hpp"

namespace tavro {

// The part before the first '.', so an app_id such as ABCDE12345.com.example.* gives ABCDE12345;
// an app_id without a '.' comes back whole, since find gives npos and substr then takes
// everything.
std::string signing_team_id(const SigningStatus& status) {
  if (!status.chosen) return "";
  const std::string& app_id = status.chosen->profile.app_id;
  return app_id.substr(0, app_id.find('.'));
}

std::string importer_script(const std::string& source, const std::string& team,
                            const std::string& udid) {
  // Quoted once and reused, so the same single word reaches the echo, the build and the install
  // lines.
  const std::string q_team = shell_quote(team);
  const std::string q_udid = shell_quote(udid);
  // One command a line. Values stand outside every double-quoted text: a quoted text is
  // closed before a value and reopened after it.
  const std::string lines[] = {
      "set -e",
      "SRC=" + shell_quote(source),
      "WORK=\"$HOME/Library/Application Support/Tavro Control/TavroImporter\"",
      "echo \"==> Preparing build dir: $WORK\"",
      "rm -rf \"$WORK\"",
      "mkdir -p \"$WORK\"",
      "cp -R \"$SRC/.\" \"$WORK/\"",
      "cd \"$WORK\"",
      "echo \"==> Building TavroImporter (team \"" + q_team + "\", device \"" + q_udid + "\")\"",
      "xcodebuild -project TavroImporter.xcodeproj -scheme TavroImporter -destination id=" +
          q_udid + " -derivedDataPath build -allowProvisioningUpdates DEVELOPMENT_TEAM=" + q_team +
          " build",
      "echo \"==> Installing on the iPhone\"",
      "xcrun devicectl device install app --device " + q_udid +
          " build/Build/Products/Debug-iphoneos/TavroImporter.app",
      "echo \"==> Installed. Open 'Tavro Importer' once on the phone and tap Allow so it can add "
      "to Photos (one-time).\"",
  };
  // Each line gets its newline so that set -e applies line by line: a failed copy or build stops
  // the script before the install step runs.
  std::string script;
  for (const auto& line : lines) script += line + "\n";
  return script;
}

Outcome install_importer(ProcessManager& pm, const ImporterSetup& setup) {
  const std::string team = signing_team_id(get_signing_status(setup.profile_dirs));
  if (team.empty()) {
    return Outcome::refused(
        "No signing team found. Set up WebDriverAgent signing first \u2014 the importer reuses "
        "the same team.");
  }
  if (setup.udid.empty()) return Outcome::refused("No device UDID configured (see Settings).");
  // The error_code overload keeps an unreadable path from throwing; it counts as missing and is
  // refused.
  std::error_code ec;
  if (!std::filesystem::is_directory(setup.source, ec)) {
    return Outcome::refused("Bundled TavroImporter source is missing at " + setup.source + ".");
  }
  return pm.start_setup_fix(IMPORTER_STEP, importer_script(setup.source, team, setup.udid), "",
                            current_environment());
}

ImporterStatus importer_status(const ProcessManager& pm, const std::string& udid) {
  // The step's state first: the phone's answer below may take seconds.
  const JobsSnapshot jobs = pm.jobs();
  // Running and last_exit count only when the snapshot's step is this one, so another setup step's
  // exit is never shown as the importer's.
  const bool ours = jobs.setup_name == IMPORTER_STEP;
  const bool installed = app_installed(udid, IMPORTER_BUNDLE_ID, IMPORTER_CHECK_LIMIT);
  return {installed, ours && jobs.setup_running, ours ? jobs.setup_exit : std::optional<int>()};
}

}  // namespace tavro
