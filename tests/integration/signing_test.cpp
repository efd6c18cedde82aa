// The signing inspection and the photo importer on the simulated rig: security, xcodebuild,
// xcrun and ideviceinstaller are the stand-ins of sim/bin, profiles are real files made by
// sim/rig/signing.py with dates around the present, and the build runs as a real setup step.
#include "signing/signing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "base/errors.hpp"
#include "base/shell.hpp"
#include "core/api.hpp"
#include "bridge/encode.hpp"
#include "bridge/operations.hpp"
#include "bridge/result.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "signing/importer.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;
using Strings = std::vector<std::string>;

const std::string SIM = TAVRO_SIM_DIR;
const std::string UDID = "00008110-001A2B3C4D5E801E";
const std::string NO_TEAM =
    "No signing team found. Set up WebDriverAgent signing first \u2014 the importer reuses the "
    "same team.";

// Collects the keys in the order j.items() yields them, so the tests that compare against a fixed
// list check the order of the status fields as well as which fields are present.
Strings keys(const Json& j) {
  Strings out;
  for (const auto& [key, value] : j.items()) out.push_back(key);
  return out;
}

// Splits captured output into lines; getline drops each newline, so output ending in "\n" gives no
// empty last entry.
Strings stdout_lines(const std::string& captured) {
  Strings out;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each test gets a fresh temporary HOME, a PATH with the rig's bin folder first, and TAVRO_SIM
// pointing at a scenario file inside that HOME. Members initialize in declaration order, so
// base_path is read before the path member replaces PATH, and dirs is derived from the temporary
// home.
class SigningRig : public ::testing::Test {
 protected:
  TempDir home;
  // Kept so a test can put back the PATH without the rig's bin folder, as the identity-listing and
  // opener tests do.
  const std::string base_path = std::getenv("PATH");
  ScopedEnv home_env{"HOME", home.path()};
  ScopedEnv path{"PATH", SIM + "/bin:" + base_path};
  ScopedEnv scenario_env{"TAVRO_SIM", home / "scenario.json"};
  // Tests index these as dirs[0] and dirs[1]; the discovery log shows them scanned in that order.
  const Strings dirs = profile_dirs(home.path());

  // An empty scenario is written first so the rig's commands always have a file to read; tests
  // overwrite it as needed.
  void SetUp() override { scenario(Json::object()); }

  void scenario(const Json& s) { write_text(home / "scenario.json", s.dump()); }

  // Writes the profiles that `specs` describe (sim/rig/signing.py) into `dir`.
  void profiles(const std::string& dir, const Json& specs) {
    write_text(home / "spec.json", specs.dump());
    // An ASSERT inside a void helper returns only from the helper, so a failed profile write is
    // reported but the test body still runs.
    const auto r = run_command({"python3", SIM + "/rig/signing.py", dir, home / "spec.json"}, 30s);
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // get_signing_status echoes every discovery-log line to stdout with a "[signing] " prefix, so
  // the output is captured here and optionally returned. The catch ends the capture before
  // rethrowing, so a later capture in the same test does not start while this one is still open.
  Json inspect(Strings* printed = nullptr) {
    ::testing::internal::CaptureStdout();
    Json status;
    try {
      status = signing_status_json(get_signing_status(dirs));
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = stdout_lines(out);
    return status;
  }
};

// With neither folder present, the status has only the seven base keys and no team fields, state
// is "none", and the log holds one line per missing folder and then the conclusion.
TEST_F(SigningRig, NeitherFolderExists) {
  scenario({{"signing", {{"identities", {"Apple Development: Jo (ABCDE12345)"}}}}});
  Strings printed;
  const Json status = inspect(&printed);
  EXPECT_EQ(keys(status), (Strings{"ok", "identities", "identities_ok", "profile_dirs",
                                   "profile_count", "state", "discovery_log"}));
  EXPECT_EQ(status["identities"], Json({"Apple Development: Jo (ABCDE12345)"}));
  EXPECT_EQ(status["identities_ok"], true);
  EXPECT_EQ(status["profile_dirs"], Json(dirs));
  EXPECT_EQ(status["profile_count"], 0);
  EXPECT_EQ(status["state"], "none");
  const Strings log = {"dir not present: " + dirs[0], "dir not present: " + dirs[1],
                       "no usable profile found"};
  EXPECT_EQ(status["discovery_log"], Json(log));
  Strings echoed;
  for (const auto& line : log) echoed.push_back("[signing] " + line);
  // Every log entry is printed, in the same order, with the "[signing] " prefix.
  EXPECT_EQ(printed, echoed);
}

// Only readable profiles count toward profile_count. Here that is the WDA-named profile and the
// one in dirs[1], so the count is 2. The hidden file, the .txt file and the one in the subfolder
// are never opened, while broken and notplist are opened and skipped.
TEST_F(SigningRig, ScansBothFoldersAndChoosesTheWebDriverAgentProfile) {
  const std::string wda_app = "A1B2C3D4E5.com.facebook.WebDriverAgentRunner.xctrunner";
  profiles(dirs[0], Json::array({
                        {{"file", "wda.mobileprovision"},
                         {"format", "binary"},
                         {"name", "iOS Team Provisioning Profile: WebDriverAgentRunner"},
                         {"app_id", wda_app},
                         {"expires_days", 3.5}},
                        {{"file", "broken.mobileprovision"}, {"raw", "not a CMS message"}},
                        {{"file", "notplist.mobileprovision"}, {"payload", "<plist><dict>"}},
                        // left alone: hidden, another suffix, below a subfolder
                        {{"file", ".hidden.mobileprovision"}, {"expires_days", 300}},
                        {{"file", "notes.txt"}, {"expires_days", 300}},
                    }));
  profiles(dirs[0] + "/nested", Json::array({{{"file", "deep.mobileprovision"}}}));
  profiles(dirs[1], Json::array({{{"file", "team.mobileprovision"}, {"expires_days", 200}}}));

  Strings printed;
  const Json status = inspect(&printed);
  EXPECT_EQ(keys(status),
            (Strings{"ok", "identities", "identities_ok", "profile_dirs", "profile_count", "state",
                     "team", "app_id", "profile_name", "expiry_iso", "days_remaining", "matched_by",
                     "note", "discovery_log"}));
  EXPECT_EQ(status["identities"], Json::array());
  EXPECT_EQ(status["identities_ok"], false);
  EXPECT_EQ(status["profile_count"], 2);
  // The WDA-named profile wins by name even though the wildcard in dirs[1] lasts longer, and its
  // 3.5 remaining days make the state "warn".
  EXPECT_EQ(status["state"], "warn");
  EXPECT_EQ(status["team"], "Wendax Dev");
  EXPECT_EQ(status["app_id"], wda_app);
  EXPECT_EQ(status["profile_name"], "iOS Team Provisioning Profile: WebDriverAgentRunner");
  // The expiry is written in UTC with an explicit +00:00 offset; microseconds are optional.
  EXPECT_TRUE(std::regex_match(status["expiry_iso"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << status["expiry_iso"];
  // 3.5 days is reported as 3. In the quote test below, -0.5 days is reported as 0, so the value
  // is truncated toward zero, not floored.
  EXPECT_EQ(status["days_remaining"], 3);
  EXPECT_EQ(status["matched_by"], "name");
  // The note key is present but null when nothing needs noting.
  EXPECT_EQ(status["note"], nullptr);

  const Strings log = status["discovery_log"].get<Strings>();
  // Seven lines: a header for dirs[0], which counts 3 files (wda, broken, notplist), then two
  // unreadable lines, a header for dirs[1], two found lines, and the selection.
  ASSERT_EQ(log.size(), 7U) << status.dump(2);
  EXPECT_EQ(log[0], "scanning 3 profile(s) in " + dirs[0]);
  // within a folder, files come in the file system's order
  EXPECT_EQ((std::set<std::string>{log[1], log[2]}),
            (std::set<std::string>{"  unreadable, skipped: broken.mobileprovision",
                                   "  unreadable, skipped: notplist.mobileprovision"}));
  EXPECT_EQ(log[3], "scanning 1 profile(s) in " + dirs[1]);
  // rfind(prefix, 0) == 0 is a prefix test. The exp value depends on the current date, so only the
  // text around it is checked.
  EXPECT_EQ(log[4].rfind("  found [WDA-match] name='iOS Team Provisioning Profile: "
                         "WebDriverAgentRunner' app-id=" +
                             wda_app + " exp=",
                         0),
            0U)
      << log[4];
  EXPECT_TRUE(log[4].ends_with(" (valid)")) << log[4];
  EXPECT_EQ(log[5].rfind("  found [wildcard] name='iOS Team Provisioning Profile: *' "
                         "app-id=A1B2C3D4E5.* exp=",
                         0),
            0U)
      << log[5];
  EXPECT_EQ(log[6],
            "selected via name: team='Wendax Dev' name='iOS Team Provisioning Profile: "
            "WebDriverAgentRunner' state=warn");
  ASSERT_EQ(printed.size(), log.size());
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(printed[i], "[signing] " + log[i]);
}

// An apostrophe in a name or team switches the logged quoting to double quotes. -0.5 days gives
// state "expired" with days_remaining 0, and with no WDA-named profile the selection falls back to
// the wildcard.
TEST_F(SigningRig, AQuoteInANameIsLoggedBetweenDoubleQuotes) {
  profiles(dirs[1], Json::array({{{"file", "jo.mobileprovision"},
                                  {"name", "Jo's wildcard: *"},
                                  {"team_name", "Jo's Team"},
                                  {"app_id", "JOTEAM1234.com.jo.app"},
                                  {"expires_days", -0.5}}}));
  const Json status = inspect();
  EXPECT_EQ(status["matched_by"], "wildcard");
  EXPECT_EQ(status["state"], "expired");
  EXPECT_EQ(status["days_remaining"], 0);
  const Strings log = status["discovery_log"].get<Strings>();
  EXPECT_EQ(log.back(),
            "selected via wildcard: team=\"Jo's Team\" name=\"Jo's wildcard: *\" state=expired");
  // The fallback is logged just before the selection line.
  EXPECT_EQ(log[log.size() - 2], "no WDA-named profile; falling back to wildcard");
}

// Without the rig's security command, the identity listing fails and so does decoding the profile.
// The inspection still returns: the profile is logged as unreadable and the count is 0.
TEST_F(SigningRig, AFailedIdentityListingLeavesTheInspectionGoing) {
  profiles(dirs[0], Json::array({{{"file", "a.mobileprovision"}}}));
  // without security on PATH nothing can be listed or decoded
  ScopedEnv no_sim("PATH", base_path);
  const Json status = inspect();
  EXPECT_EQ(status["identities"], Json::array());
  EXPECT_EQ(status["identities_ok"], false);
  EXPECT_EQ(status["profile_count"], 0);
  // Index 1 because index 0 is the scanning header for dirs[0].
  EXPECT_EQ(status["discovery_log"][1], "  unreadable, skipped: a.mobileprovision");
}

// Unlike an unreadable profile, these two cases abort the whole call with a Failure whose kind
// names the error class.
TEST_F(SigningRig, AListingThatIsNotUtf8OrAProfileOfAnotherShapeFailsTheCall) {
  // \udce9 stands for the raw byte 0xe9 (sim/rig/scenario.py)
  write_text(home / "scenario.json", R"({"commands": {"security": {"stdout": "\"caf\udce9\""}}})");
  try {
    inspect();
    ADD_FAILURE() << "a listing that is not UTF-8 was accepted";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), "ValueError");
  }
  // The scenario is reset so the listing works again and only the profile's shape can fail.
  scenario(Json::object());
  profiles(dirs[0], Json::array({{{"file", "list.mobileprovision"},
                                  {"payload", "<plist version=\"1.0\"><array/></plist>"}}}));
  try {
    inspect();
    ADD_FAILURE() << "a profile that is not a dictionary was accepted";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), "TypeError");
    // The failure message names the offending file.
    EXPECT_NE(std::string(f.what()).find("list.mobileprovision"), std::string::npos);
  }
}

// A team of the wrong kind makes that one profile unreadable, not the whole inspection.
TEST_F(SigningRig, AProfileWithATeamOfTheWrongKindIsSkipped) {
  // Builds a minimal dictionary plist whose only other entry is the team fragment under test.
  const auto payload = [](const std::string& team) {
    return "<plist version=\"1.0\"><dict><key>Name</key><string>odd</string>" + team +
           "</dict></plist>";
  };
  profiles(
      dirs[0],
      Json::array({{{"file", "number.mobileprovision"},
                    {"payload", payload("<key>TeamName</key><integer>7</integer>")}},
                   {{"file", "text-ids.mobileprovision"},
                    {"payload", payload("<key>TeamIdentifier</key><string>AB</string>")}},
                   {{"file", "list-of-lists.mobileprovision"},
                    {"payload", payload("<key>TeamIdentifier</key><array><array/></array>")}}}));
  // One well-formed profile in the other folder shows that the bad ones were skipped rather than
  // ending the scan.
  profiles(dirs[1], Json::array({{{"file", "team.mobileprovision"}}}));
  const Json status = inspect();
  EXPECT_EQ(status["profile_count"], 1);
  EXPECT_EQ(status["team"], "Wendax Dev");
  const Strings log = status["discovery_log"].get<Strings>();
  // Entries 1 to 3 are compared as a set because their order follows the file system.
  EXPECT_EQ(std::set<std::string>(log.begin() + 1, log.begin() + 4),
            (std::set<std::string>{"  unreadable, skipped: number.mobileprovision",
                                   "  unreadable, skipped: text-ids.mobileprovision",
                                   "  unreadable, skipped: list-of-lists.mobileprovision"}));
}

// --- the photo importer --------------------------------------------------------------------------

class ImporterRig : public SigningRig {
 protected:
  // Holds the single setup-step slot that install_importer starts its build in, along with that
  // step's log and exit status.
  ProcessManager pm;
  // The project, copied to a folder whose path holds blanks, quotes and shell syntax.
  const std::string source = home / "src dir/it's \"quoted\" $HOME `x`/TavroImporter";

  // The hidden marker is added after the copy so the build-folder check can show that hidden
  // entries are carried over.
  void SetUp() override {
    SigningRig::SetUp();
    fs::create_directories(source);
    fs::copy(std::string(TAVRO_RESOURCES_DIR) + "/TavroImporter", source,
             fs::copy_options::recursive);
    write_text(source + "/.hidden-marker", "copied too");
  }

  // Configures one device with the given udid and one wildcard profile whose app id prefix becomes
  // the team. For example, "A1B2C3D4E5.*" yields team A1B2C3D4E5. The optional xcode object is
  // passed to the rig's build command.
  void rig(const std::string& udid, const std::string& app_id, const Json& xcode = {}) {
    Json s = {{"devices", {{{"udid", udid}}}}};
    if (!xcode.is_null()) s["xcode"] = xcode;
    scenario(s);
    profiles(dirs[1], Json::array({{{"file", "team.mobileprovision"}, {"app_id", app_id}}}));
  }

  // Returns the immediate outcome only; the build continues in the background, so tests wait on
  // finished.
  Json install(const std::string& udid) {
    ::testing::internal::CaptureStdout();  // the inspection's echo
    Json r = outcome_result(install_importer(pm, {source, udid, dirs}));
    ::testing::internal::GetCapturedStdout();
    return r;
  }

  // Walks the whole manager log from offset 0 and keeps only lines that came from the setup step.
  Strings setup_lines() const {
    Strings out;
    for (const auto& e : pm.get_log_since(0)) {
      if (e.src == LogSource::setup) out.push_back(e.text);
    }
    return out;
  }

  // The current setup step has ended and its output has been read.
  std::function<bool()> finished = [this] { return pm.jobs().setup_exit.has_value(); };

  // The folder under the temporary HOME where the project is copied and built.
  std::string work() const {
    return home / "Library/Application Support/Tavro Control/TavroImporter";
  }
};

// Checks run in this order: team, then device, then project. An app id with nothing before its
// first dot yields no team.
TEST_F(ImporterRig, RefusesWithoutATeamAPhoneOrTheProject) {
  scenario({{"devices", {{{"udid", UDID}}}}});
  EXPECT_EQ(install(UDID), error_result(NO_TEAM));  // no profile at all
  profiles(dirs[0], Json::array({{{"file", "dot.mobileprovision"},
                                  {"name", "WebDriverAgentRunner"},
                                  {"app_id", ".com.facebook.WebDriverAgentRunner"}}}));
  EXPECT_EQ(install(UDID), error_result(NO_TEAM));  // an app id that begins with "."
  // Removing dirs[0] keeps the dot profile out of the next lookups, so the wildcard team profile
  // is what gets chosen.
  fs::remove_all(dirs[0]);
  profiles(dirs[1], Json::array({{{"file", "team.mobileprovision"}}}));
  EXPECT_EQ(install(""), error_result("No device UDID configured (see Settings)."));
  fs::remove_all(source);
  EXPECT_EQ(install(UDID),
            error_result("Bundled TavroImporter source is missing at " + source + "."));
  // None of the refusals started a setup step.
  EXPECT_EQ(pm.jobs().setup_name, std::nullopt) << "nothing was started";
}

// The udid and team contain command substitution and quotes. The build and install succeed with
// them passed through as plain text, and no "pwned" file appears anywhere.
TEST_F(ImporterRig, BuildsAndInstallsWithEveryValueAsLiteralText) {
  const std::string udid = "0000 $(touch pwned) 'q\"";
  const std::string team = "AB$(touch pwned) 'C\"D";
  rig(udid, team + ".*");
  EXPECT_EQ(install(udid), ok_result());
  ASSERT_TRUE(eventually(finished, 30s));
  EXPECT_EQ(pm.jobs().setup_exit, 0) << ::testing::PrintToString(setup_lines());

  const Strings lines = setup_lines();
  ASSERT_FALSE(lines.empty());
  // The first setup line echoes the exact script, so it must equal importer_script's result for
  // the same values.
  EXPECT_EQ(lines[0], "$ " + importer_script(source, team, udid));
  const auto has = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  const auto has_part = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("==> Preparing build dir: " + work()));
  EXPECT_TRUE(has("==> Building TavroImporter (team " + team + ", device " + udid + ")"));
  // Matched as a substring because the rig's xcodebuild prints its arguments on one line.
  EXPECT_TRUE(has_part(" -destination id=" + udid + " "));  // as xcodebuild echoes its arguments
  EXPECT_TRUE(has_part(" DEVELOPMENT_TEAM=" + team + " build"));
  EXPECT_TRUE(has("==> Installing on the iPhone"));
  EXPECT_TRUE(has("\u2022 bundleID: com.wendax.tavroimporter"));
  EXPECT_TRUE(
      has("==> Installed. Open 'Tavro Importer' once on the phone and tap Allow so it "
          "can add to Photos (one-time)."));

  EXPECT_TRUE(fs::exists(work() + "/TavroImporter.xcodeproj/project.pbxproj"));
  EXPECT_TRUE(fs::exists(work() + "/.hidden-marker")) << "hidden entries are copied";
  EXPECT_TRUE(fs::exists(work() + "/build/Build/Products/Debug-iphoneos/TavroImporter.app"));
  EXPECT_FALSE(fs::exists(work() + "/pwned"));
  EXPECT_FALSE(fs::exists("pwned"));

  // After a successful run, the status reports installed with last_exit 0.
  EXPECT_EQ(importer_status_json(importer_status(pm, udid)),
            (Json{{"ok", true}, {"installed", true}, {"running", false}, {"last_exit", 0}}));
}

// The "signing" build scenario makes xcodebuild exit 65. The script stops there, so no install
// line appears, and that status becomes last_exit.
TEST_F(ImporterRig, AFailedBuildEndsTheScriptWithItsStatus) {
  rig(UDID, "A1B2C3D4E5.*", {{"build", "signing"}});
  EXPECT_EQ(install(UDID), ok_result());
  ASSERT_TRUE(eventually(finished, 30s));
  EXPECT_EQ(pm.jobs().setup_exit, 65);
  const Strings lines = setup_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "** BUILD FAILED **"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "==> Installing on the iPhone"), lines.end());
  EXPECT_EQ(importer_status_json(importer_status(pm, UDID)),
            (Json{{"ok", true}, {"installed", false}, {"running", false}, {"last_exit", 65}}));
}

TEST_F(ImporterRig, StatusWhileRunningAndAfterwards) {
  // xcodebuild waits for a gate file, so the step is certainly running while we look.
  const std::string gate = home / "gate";
  // The wrapper polls for the gate file every 0.05 s and then execs the rig's xcodebuild with the
  // same arguments.
  write_text(home / "gated/xcodebuild", "#!/bin/sh\nwhile [ ! -e " + shell_quote(gate) +
                                            " ]; do sleep 0.05; done\nexec " +
                                            shell_quote(SIM + "/bin/xcodebuild") + " \"$@\"\n");
  fs::permissions(home / "gated/xcodebuild", fs::perms::owner_all);
  // getenv already returns the fixture's PATH, so the wrapper folder is placed ahead of the rig's
  // bin folder.
  ScopedEnv gated("PATH", home / "gated:" + std::getenv("PATH"));
  rig(UDID, "A1B2C3D4E5.*");

  // Before any install, last_exit is null.
  EXPECT_EQ(importer_status_json(importer_status(pm, UDID)),
            (Json{{"ok", true}, {"installed", false}, {"running", false}, {"last_exit", nullptr}}));
  EXPECT_EQ(install(UDID), ok_result());
  EXPECT_EQ(importer_status_json(importer_status(pm, UDID)),
            (Json{{"ok", true}, {"installed", false}, {"running", true}, {"last_exit", nullptr}}));
  // A second install while the first is running is refused, and the refusal names the running
  // step.
  EXPECT_EQ(install(UDID),
            error_result("A setup step (install-importer) is still running \u2014 let it finish."));

  // Creating the gate lets the build continue to completion.
  write_text(gate, "");
  ASSERT_TRUE(eventually(finished, 30s));
  EXPECT_EQ(importer_status_json(importer_status(pm, UDID)),
            (Json{{"ok", true}, {"installed", true}, {"running", false}, {"last_exit", 0}}));

  // another setup step takes over the slot: its outcome is not the importer's
  EXPECT_EQ(outcome_result(pm.start_setup_fix("venv", "true", "", current_environment())),
            ok_result());
  ASSERT_TRUE(eventually(finished));
  EXPECT_EQ(importer_status_json(importer_status(pm, UDID)),
            (Json{{"ok", true}, {"installed", true}, {"running", false}, {"last_exit", nullptr}}));
}

// --- the operations, as the page calls them -----------------------------------------------------

class SigningOps : public SigningRig {
 protected:
  // Serves first as an empty PATH that hides the opener, then as the home of a fake opener.
  TempDir bin;
  const std::string wda = home / "WebDriverAgent";
  std::unique_ptr<Api> api;

  void SetUp() override {
    SigningRig::SetUp();
    // Api reads the tool folder, the WDA checkout and the device udid from this config file.
    write_text(home / ".tavro_control.json",
               Json{{"tavro_dir", home / "tools"}, {"wda_dir", wda}, {"udid", UDID}}.dump());
    api = std::make_unique<Api>(home / ".tavro_control.json", home.path(), SupervisionTimings{},
                                std::vector<uint16_t>{0});
  }

  // Runs an operation by name with no arguments and discards its stdout echo.
  Json call(const std::string& name) {
    ::testing::internal::CaptureStdout();
    Json r = call_operation(*api, name, Json::array()).result;
    ::testing::internal::GetCapturedStdout();
    return r;
  }
};

// get_signing returns the inspection's fields and appends udid and wda_dir after discovery_log.
TEST_F(SigningOps, GetSigningAddsTheDeviceAndTheCheckoutLast) {
  profiles(dirs[1], Json::array({{{"file", "team.mobileprovision"}}}));
  const Json status = call("get_signing");
  const Strings names = keys(status);
  ASSERT_GE(names.size(), 3U);
  EXPECT_EQ(Strings(names.end() - 3, names.end()), (Strings{"discovery_log", "udid", "wda_dir"}));
  EXPECT_EQ(status["udid"], UDID);
  EXPECT_EQ(status["wda_dir"], wda);
  EXPECT_EQ(status["matched_by"], "wildcard");
  EXPECT_EQ(status["profile_dirs"], Json(dirs)) << "the folders under the user's home";
}

// Three cases: a missing project gives an error naming the path, a missing opener gives an error
// starting with the system's message, and a present opener counts as success.
TEST_F(SigningOps, OpenWdaXcodeOpensTheProjectOrSaysWhyNot) {
  const std::string project = wda + "/WebDriverAgent.xcodeproj";
  EXPECT_EQ(call("open_wda_xcode"), error_result("WebDriverAgent project not found at " + project));

  fs::create_directories(project);
  // The fake opener is written under the program name that open_path_command uses.
  const std::string opener = open_path_command(project)[0];
  {
    ScopedEnv without_opener("PATH", bin.path());
    const Json missing = call("open_wda_xcode");
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["error"].get<std::string>().rfind(
                  "Couldn't open Xcode: No such file or directory", 0),
              0U)
        << missing;
  }
  // The opener's own status says nothing reliable: a failing one still counts as opened.
  write_text(bin / opener,
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shell_quote(home / "opened") + "\nexit 3\n");
  fs::permissions(bin / opener, fs::perms::owner_all);
  ScopedEnv with_opener("PATH", bin.path() + ":" + base_path);
  EXPECT_EQ(call("open_wda_xcode"), ok_result());
  // The fake prints one argument per line, so this shows the project path was passed as a single
  // argument.
  EXPECT_EQ(testing::slurp(home / "opened"), project + "\n");
}

// With no profiles, the page's install call gets the no-team error, and the status call reports
// the defaults.
TEST_F(SigningOps, TheImporterOperationsReachTheInstallerAndItsStatus) {
  EXPECT_EQ(call("install_importer"), error_result(NO_TEAM));
  EXPECT_EQ(call("get_importer_status"),
            (Json{{"ok", true}, {"installed", false}, {"running", false}, {"last_exit", nullptr}}));
}

}  // namespace
}  // namespace tavro
