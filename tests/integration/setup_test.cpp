// The setup wizard on the simulated rig: each check's states, run_checks with a failing and a
// hung check, the flags and operations through the bridge, and the fix scripts run for real
// (Homebrew through its stand-in, WebDriverAgent against git repositories built from the
// fixture checkout).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/errors.hpp"
#include "base/shell.hpp"
#include "core/api.hpp"
#include "bridge/encode.hpp"
#include "bridge/operations.hpp"
#include "platform/process.hpp"
#include "setup/setup_checks.hpp"
#include "setup/setup_fixes.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using setup::SetupContext;
using testing::ScopedEnv;
using testing::slurp;
using testing::TempDir;
using testing::write_text;

const std::string SIM = TAVRO_SIM_DIR;
const std::string FIXTURE = TAVRO_FIXTURES_DIR "/wda-checkout";
const std::string PATCH = TAVRO_PATCH_PATH;
const std::string UDID = "00008110-001A2B3C4D5E801E";
const std::string OTHER = "00008030-000C195E3A88802E";

// Runs a command to its end and returns its merged output; fails the test when it can't.
std::string sh(const std::string& script, const std::string& cwd = "") {
  const std::string line = cwd.empty() ? script : "cd '" + cwd + "' && " + script;
  const auto r = run_command({"/bin/bash", "-c", line}, 60s);
  EXPECT_EQ(r.status, 0) << line << "\n" << r.output;
  return r.output;
}

// A temporary rig: a bin folder holding the chosen stand-ins (and nothing else of the phone or
// Homebrew), first on PATH, and a scenario file.
class SetupRig : public ::testing::Test {
 protected:
  TempDir work;
  std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ScopedEnv path{"PATH", work / "bin:" + original_path};
  ScopedEnv sim{"TAVRO_SIM", work / "scenario.json"};

  void SetUp() override {
    fs::create_directories(work / "bin");
    scenario(Json::object());
  }

  void scenario(const Json& scn) { write_text(work / "scenario.json", scn.dump()); }
  // For texts JSON values cannot hold, such as the escapes that stand for raw bytes.
  void scenario_text(const std::string& text) { write_text(work / "scenario.json", text); }

  void standins(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      fs::create_symlink(SIM + "/bin/" + name, work / "bin/" + name);
    }
  }

  // A tools folder laid out by the rig's own helper.
  std::string tools(const std::vector<std::string>& extra = {}) {
    std::string cmd = "python3 '" + SIM + "/rig/make_tools_dir.py' '" + work / "tools'";
    for (const auto& e : extra) cmd += " " + e;
    sh(cmd + " >/dev/null");
    return work / "tools";
  }

  SetupContext context(const std::string& tavro_dir = "", const std::string& udid = UDID) {
    SetupContext ctx;
    ctx.tavro_dir = tavro_dir.empty() ? work / "no-tools" : tavro_dir;
    ctx.wda_dir = work / "WebDriverAgent";
    ctx.udid = udid;
    ctx.env = [dir = ctx.tavro_dir] { return load_tavro_env(Settings{dir, "", ""}); };
    ctx.patch_path = PATCH;
    return ctx;
  }
};

Json device(const std::string& udid, const std::string& name, Json apps = Json::array()) {
  return {{"udid", udid}, {"name", name}, {"ios_version", "18.1"}, {"apps", apps}};
}

// ---------------------------------------------------------------------------------------------

TEST(SetupMask, KeepsTheLastFourCharactersOfLongValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abc", "•••"},
      {"abcd", "••••"},
      {"abcde", "•bcde"},
      {"0123456789", "••••••6789"},
      {"ééééé", "•éééé"},  // characters, not bytes
  };
  for (const auto& [value, masked] : cases) EXPECT_EQ(setup::mask(value), masked) << value;
}

TEST_F(SetupRig, RunKeepsOutputStreamsApartAndReportsWhatWentWrong) {
  const auto both = setup::run({"/bin/sh", "-c", "echo err >&2; echo out; echo more"});
  EXPECT_EQ(both.status, 0);
  EXPECT_EQ(both.output, "out\nmore\nerr");  // standard output first, not interleaved
  EXPECT_EQ(both.stdout_text, "out\nmore\n");

  const auto failed = setup::run({"/bin/sh", "-c", "echo '  no  '; exit 4"});
  EXPECT_EQ(failed.status, 4);
  EXPECT_EQ(failed.output, "no");

  const auto slow = setup::run({"/bin/sleep", "30"}, 200ms);
  EXPECT_FALSE(slow.status);
  EXPECT_EQ(slow.output, "Command '/bin/sleep 30' timed out after 0.2 seconds");

  const auto missing = setup::run({work / "nothing-here"});
  EXPECT_FALSE(missing.status);
  EXPECT_NE(missing.output.find("No such file or directory"), std::string::npos) << missing.output;

  const auto absent = setup::run_tool("no-such-tool-anywhere", {});
  EXPECT_FALSE(absent.status);
  EXPECT_EQ(absent.output, "no-such-tool-anywhere not found");

  try {
    setup::run({"/bin/sh", "-c", "printf 'ok\\377'"});
    ADD_FAILURE() << "output that is not UTF-8 must fail the check";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), "UnicodeDecodeError");
    EXPECT_NE(std::string(f.what()).find("0xff at position 2"), std::string::npos) << f.what();
  }
}

TEST_F(SetupRig, XcodeHomebrewAndTheBrewProgramsFollowWhatIsInstalled) {
  // A Mac with nothing installed.
  auto ctx = context();
  EXPECT_EQ(check_row_json(setup::check_xcode(ctx))["detail"],
            "Xcode or its command line tools aren't ready");
  EXPECT_EQ(check_row_json(setup::check_xcode(ctx))["meta"]["appstore"], setup::XCODE_APPSTORE_URL);
  const Json brew = check_row_json(setup::check_homebrew(ctx));
  EXPECT_EQ(brew["status"], "fail");
  EXPECT_EQ(brew["detail"], "not installed");
  EXPECT_EQ(brew["instructions"],
            "Install Homebrew — paste into Terminal:\n/bin/bash -c \"$(curl -fsSL "
            "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\"");
  const Json lib = check_row_json(setup::check_libimobiledevice(ctx));
  EXPECT_EQ(lib["detail"], "missing: iproxy, idevice_id");
  EXPECT_EQ(lib["fixable"], true);
  EXPECT_EQ(lib["fix_label"], "brew install libimobiledevice");
  EXPECT_EQ(check_row_json(setup::check_tesseract(ctx))["detail"], "not installed");
  const Json phone = check_row_json(setup::check_iphone(ctx));
  EXPECT_EQ(phone["status"], "fail");
  EXPECT_EQ(phone["detail"], "idevice_id unavailable — install libimobiledevice first");
  EXPECT_EQ(phone["meta"], Json::object());

  standins({"idevice_id", "xcode-select"});
  EXPECT_EQ(check_row_json(setup::check_libimobiledevice(ctx))["detail"], "missing: iproxy");
  EXPECT_EQ(check_row_json(setup::check_xcode(ctx))["status"], "fail");  // xcodebuild still missing

  standins({"iproxy", "xcodebuild", "brew", "tesseract"});
  const Json xcode = check_row_json(setup::check_xcode(ctx));
  EXPECT_EQ(xcode["status"], "ok");
  EXPECT_EQ(xcode["detail"], "Xcode 15.4");
  EXPECT_EQ(check_row_json(setup::check_homebrew(ctx))["detail"], "Homebrew 4.3.5");
  EXPECT_EQ(check_row_json(setup::check_libimobiledevice(ctx))["detail"],
            "iproxy and idevice_id available");
  EXPECT_EQ(check_row_json(setup::check_tesseract(ctx))["status"], "ok");

  // Xcode installed but no developer folder selected.
  scenario({{"xcode", {{"installed", false}}}});
  EXPECT_EQ(check_row_json(setup::check_xcode(ctx))["status"], "fail");
}

TEST_F(SetupRig, VenvAndScriptsReadTheToolsFolder) {
  standins({});
  auto none = context(work / "missing");
  EXPECT_EQ(check_row_json(setup::check_venv(none))["detail"],
            "venv not found at " + work / "missing/venv/bin/python");
  const Json missing = check_row_json(setup::check_scripts(none));
  EXPECT_EQ(missing["detail"], "missing: tavro_ad_finder.py, tavro_code_grabber.py");
  EXPECT_EQ(missing["instructions"],
            "Copy tavro_ad_finder.py and tavro_code_grabber.py from the shared folder / repo "
            "into " +
                work / "missing" + ".");

  scenario(
      {{"tools",
        {{"versions", {{"tavro_ad_finder.py", "2.4.0"}, {"tavro_code_grabber.py", "1.9.1"}}}}}});
  auto ctx = context(tools());
  const Json venv = check_row_json(setup::check_venv(ctx));
  EXPECT_EQ(venv["status"], "ok");
  EXPECT_EQ(venv["detail"], "requests, pillow, pytesseract importable");
  EXPECT_EQ(venv["fix_label"], "Create venv & install packages");
  const Json scripts = check_row_json(setup::check_scripts(ctx));
  EXPECT_EQ(scripts["status"], "ok");
  EXPECT_EQ(scripts["detail"],
            "tavro_ad_finder.py → tavro_ad_finder 2.4.0 (simulated rig); "
            "tavro_code_grabber.py → tavro_code_grabber 1.9.1 (simulated rig)");

  // Without the venv the scripts are asked through the python3 on PATH; one script missing.
  fs::remove_all(ctx.tavro_dir + "/venv");
  fs::remove(ctx.tavro_dir + "/tavro_code_grabber.py");
  const Json half = check_row_json(setup::check_scripts(ctx));
  EXPECT_EQ(half["status"], "fail");
  EXPECT_EQ(half["detail"], "missing: tavro_code_grabber.py");
  EXPECT_EQ(half["meta"]["versions"],
            (Json{{"tavro_ad_finder.py", "tavro_ad_finder 2.4.0 (simulated rig)"}}));

  // A venv without the packages: the import error, cut to 120 characters.
  fs::remove_all(ctx.tavro_dir);
  tools({"--no-packages"});
  const Json bare = check_row_json(setup::check_venv(ctx));
  EXPECT_EQ(bare["status"], "fail");
  const std::string detail = bare["detail"];
  const std::string prefix = "venv exists but packages missing: ";
  ASSERT_EQ(detail.rfind(prefix, 0), 0U) << detail;
  EXPECT_NE(detail.find("No module named"), std::string::npos) << detail;
  EXPECT_LE(detail.size() - prefix.size(), 120U);
}

TEST_F(SetupRig, EnvKeysAreMaskedAndMissingOnesNamed) {
  auto ctx = context(work / "tools");
  const Json none = check_row_json(setup::check_tavro_env(ctx));
  EXPECT_EQ(none["status"], "fail");
  EXPECT_EQ(none["detail"],
            "missing/empty: TAVRO_SUPABASE_URL, TAVRO_SUPABASE_KEY, ANTHROPIC_API_KEY");
  EXPECT_EQ(
      none["meta"]["masked"],
      (Json{{"TAVRO_SUPABASE_URL", ""}, {"TAVRO_SUPABASE_KEY", ""}, {"ANTHROPIC_API_KEY", ""}}));
  EXPECT_EQ(none["fix_kind"], "env_form");
  EXPECT_EQ(none["fix_label"], "Enter keys");

  write_text(work / "tools/tavro.env",
             "TAVRO_SUPABASE_URL=https://abc.supabase.co\nTAVRO_SUPABASE_KEY=key\n");
  const Json some = check_row_json(setup::check_tavro_env(ctx));
  EXPECT_EQ(some["detail"], "missing/empty: ANTHROPIC_API_KEY");
  EXPECT_EQ(some["meta"]["masked"]["TAVRO_SUPABASE_URL"], "•••••••••••••••••••e.co");
  EXPECT_EQ(some["meta"]["masked"]["TAVRO_SUPABASE_KEY"], "•••");

  // The file is read when the check runs, not when the context was made.
  write_text(work / "tools/tavro.env",
             slurp(work / "tools/tavro.env") + "ANTHROPIC_API_KEY=sk-ant-0123\n");
  const Json all = check_row_json(setup::check_tavro_env(ctx));
  EXPECT_EQ(all["status"], "ok");
  EXPECT_EQ(all["detail"], "all three keys set");
  EXPECT_EQ(all["meta"]["missing"], Json::array());
  EXPECT_EQ(all["meta"]["masked"]["ANTHROPIC_API_KEY"], "•••••••0123");
}

TEST_F(SetupRig, WebDriverAgentCheckoutClonedThenPatched) {
  auto ctx = context();
  const Json absent = check_row_json(setup::check_webdriveragent(ctx));
  EXPECT_EQ(absent["status"], "fail");
  EXPECT_EQ(absent["detail"], "WebDriverAgent not found at " + ctx.wda_dir);
  EXPECT_EQ(absent["fix_label"], "Clone & patch");
  EXPECT_EQ(absent["meta"], (Json{{"cloned", false}, {"patched", false}}));

  fs::copy(FIXTURE, ctx.wda_dir, fs::copy_options::recursive);
  const Json plain = check_row_json(setup::check_webdriveragent(ctx));
  EXPECT_EQ(plain["status"], "warn");
  EXPECT_EQ(plain["detail"], "present, but the iOS 18 gesture patch isn't applied");
  EXPECT_EQ(plain["fixable"], true);
  EXPECT_EQ(plain["fix_label"], "Apply patch");

  // The marker counts only in sources: a note that mentions it is not the patch.
  write_text(ctx.wda_dir + "/WebDriverAgentLib/NOTES.txt", "resolvedScreenPoint\n");
  EXPECT_FALSE(setup::wda_patched(ctx.wda_dir));

  sh("git apply '" + PATCH + "'", ctx.wda_dir);
  const Json patched = check_row_json(setup::check_webdriveragent(ctx));
  EXPECT_EQ(patched["status"], "ok");
  EXPECT_EQ(patched["detail"], "cloned and patched");
  EXPECT_EQ(patched["fixable"], false);
  EXPECT_EQ(patched["fix_label"], "Re-apply patch");
  EXPECT_EQ(patched["meta"], (Json{{"cloned", true}, {"patched", true}}));
}

TEST_F(SetupRig, IphoneCheckComparesTheConfiguredUdidWithWholeLines) {
  standins({"idevice_id", "ideviceinfo"});
  struct Case {
    const char* what;
    Json devices;
    std::string configured;
    const char* status;
    std::string detail;
    Json name;
    Json ios;
    bool offer_save;
  };
  const std::vector<Case> cases = {
      {"nothing plugged in", Json::array(), UDID, "fail", "no device detected", nullptr, nullptr,
       false},
      {"the configured phone", Json::array({device(UDID, "Tavro Test iPhone")}), UDID, "ok",
       "connected: " + UDID, "Tavro Test iPhone", "18.1", false},
      {"two phones, the configured one second",
       {device(OTHER, "Other"), device(UDID, "Mine")},
       UDID,
       "ok",
       "connected: " + UDID,
       "Mine",
       "18.1",
       false},
      {"another phone", Json::array({device(OTHER, "Other")}), UDID, "warn",
       "a device is connected (" + OTHER + ") but it doesn't match Settings", nullptr, nullptr,
       true},
      {"a prefix of the listed UDID is not a match", Json::array({device(UDID, "Mine")}),
       UDID.substr(0, 8), "warn",
       "a device is connected (" + UDID + ") but it doesn't match Settings", nullptr, nullptr,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What idevice_id writes to standard error is never a device.
    scenario({{"devices", c.devices},
              {"commands", {{"idevice_id", {{"stderr", "ERROR: usbmuxd hiccup\n"}}}}}});
    const Json r = check_row_json(setup::check_iphone(context("", c.configured)));
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["detail"], c.detail);
    const Json& meta = r["meta"];
    std::vector<std::string> members;
    for (const auto& [key, value] : meta.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"found", "configured", "offer_save",
                                                 "suggest_udid", "name", "ios_version"}));
    EXPECT_EQ(meta["name"], c.name);
    EXPECT_EQ(meta["ios_version"], c.ios);
    EXPECT_EQ(meta["offer_save"], c.offer_save);
    EXPECT_EQ(meta["configured"], c.configured);
    EXPECT_EQ(meta["found"].size(), c.devices.size());
    EXPECT_EQ(meta["suggest_udid"], c.devices.empty() ? Json(nullptr) : Json(c.devices[0]["udid"]));
  }
}

TEST_F(SetupRig, OptionalRowsImporterAndAdSettings) {
  standins({"ideviceinstaller"});
  scenario({{"devices", {device(UDID, "Mine", {IMPORTER_BUNDLE_ID}), device(OTHER, "Other")}}});
  const Json installed = check_row_json(setup::check_importer(context()));
  EXPECT_EQ(installed["status"], "ok");
  EXPECT_EQ(installed["optional"], true);
  EXPECT_EQ(check_row_json(setup::check_importer(context("", OTHER)))["detail"],
            "not installed — install from the Signing tab");
  EXPECT_EQ(check_row_json(setup::check_importer(context("", "")))["status"], "warn");

  for (const Json& off : {Json(false), Json(nullptr), Json(0), Json(""), Json::array()}) {
    auto ctx = context();
    ctx.ad_settings_done = off;
    const Json r = check_row_json(setup::check_ad_settings(ctx));
    EXPECT_EQ(r["status"], "warn") << off;
    EXPECT_EQ(r["detail"], "enable on the phone, then mark done");
  }
  for (const Json& on : {Json(true), Json(1), Json("yes"), Json({1})}) {
    auto ctx = context();
    ctx.ad_settings_done = on;
    EXPECT_EQ(check_row_json(setup::check_ad_settings(ctx))["status"], "ok") << on;
  }
  auto ctx = context();
  const Json ad = check_row_json(setup::check_ad_settings(ctx));
  EXPECT_EQ(ad["fix_kind"], "mark_done");
  EXPECT_EQ(ad["fix_label"], nullptr);
  EXPECT_EQ(ad["fixable"], false);
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> ids(const Json& result) {
  std::vector<std::string> out;
  for (const Json& r : result["checks"]) out.push_back(r["id"]);
  return out;
}

const Json* find_row(const Json& result, const std::string& id) {
  for (const Json& r : result["checks"]) {
    if (r["id"] == id) return &r;
  }
  return nullptr;
}

TEST_F(SetupRig, RunChecksReplacesAFailingAndAHungCheckWithErrorRows) {
  standins({"idevice_id"});
  // The ad finder answers its version query only after 8 s; idevice_id ends its listing with
  // the byte 0xff, which is not UTF-8.
  const auto hang = 8s;
  auto ctx = context(tools());
  write_text(ctx.tavro_dir + "/tavro_ad_finder.py", "import time\ntime.sleep(8)\n");
  scenario_text(R"({"devices": [{"udid": ")" + UDID + R"("}],
                    "commands": {"idevice_id": {"stdout": "\udcff\n"}}})");
  const auto started = std::chrono::steady_clock::now();
  const Json result = setup_status_json(setup::run_checks(ctx, 2s));
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(ids(result),
            std::vector<std::string>(setup::CHECK_ORDER.begin(), setup::CHECK_ORDER.end()));
  const Json* hung = find_row(result, "scripts");
  ASSERT_NE(hung, nullptr);
  // The error row as the page reads it, every member in its place.
  EXPECT_EQ(hung->dump(),
            R"({"id":"scripts","name":"check_scripts","status":"fail","detail":"check errored: ",)"
            R"("fixable":false,"optional":false,"fix_kind":null,"fix_label":null,)"
            R"("instructions":null,"meta":{}})");
  const Json* failed = find_row(result, "iphone");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ((*failed)["name"], "check_iphone");
  EXPECT_EQ((*failed)["detail"].get<std::string>().rfind("check errored: the output of ", 0), 0U)
      << (*failed)["detail"];
  EXPECT_NE((*failed)["detail"].get<std::string>().find("is not valid UTF-8 (byte 0xff"),
            std::string::npos);
  EXPECT_EQ((*failed)["optional"], false);
  EXPECT_EQ((*failed)["fixable"], false);
  EXPECT_EQ(result["all_required_ok"], false);
  // The call waited for the hung check to end although its row was given up after 2 s.
  EXPECT_GE(took, hang);

  // One check run alone follows the same rules: its failure gives the same error row.
  EXPECT_EQ(check_row_json(setup::run_check(ctx, "iphone", 2s).value()), *failed);
  EXPECT_EQ(setup::run_check(ctx, "no_such_check", 2s), std::nullopt);
}

TEST_F(SetupRig, AWarningOfARequiredCheckKeepsSetupIncomplete) {
  // Everything that does not need the phone's ports is made ready, except the patch.
  standins({"idevice_id", "ideviceinfo", "ideviceinstaller", "xcode-select", "xcodebuild", "brew",
            "tesseract", "iproxy"});
  scenario({{"devices", Json::array({device(UDID, "Mine")})}});
  auto ctx = context(tools({"--env", "TAVRO_SUPABASE_URL=u", "--env", "TAVRO_SUPABASE_KEY=k",
                            "--env", "ANTHROPIC_API_KEY=a"}));
  fs::copy(FIXTURE, ctx.wda_dir, fs::copy_options::recursive);
  const setup::CheckRun run = setup::run_checks(ctx);
  const Json unpatched = setup_status_json(run);
  for (const char* id : {"xcode", "homebrew", "libimobiledevice", "tesseract", "venv", "scripts",
                         "tavro_env", "iphone"}) {
    EXPECT_EQ((*find_row(unpatched, id))["status"], "ok")
        << id << ": " << (*find_row(unpatched, id))["detail"];
  }
  EXPECT_EQ((*find_row(unpatched, "webdriveragent"))["status"], "warn");
  EXPECT_EQ((*find_row(unpatched, "importer"))["status"], "warn");
  EXPECT_EQ((*find_row(unpatched, "ad_settings"))["status"], "warn");
  EXPECT_EQ(unpatched["all_required_ok"], false);
  EXPECT_EQ(setup::passed_by_id(run).size(), 13U);
}

// ---------------------------------------------------------------------------------------------

class SetupApi : public SetupRig {
 protected:
  TempDir home;
  // The arguments as a list, so that call(name, {x}) passes one argument x whatever x is
  // (a braced Json of one Json is that Json itself to clang, a list of it to GCC).
  Json call(const std::string& name, std::vector<Json> args = {}) {
    return call_operation(api(), name, Json(std::move(args))).result;
  }
  Api& api() {
    if (!api_) api_ = std::make_unique<Api>(home / ".tavro_control.json", home.path());
    return *api_;
  }
  Json stored() { return Json::parse(slurp(home / ".tavro_control.json")); }
  std::unique_ptr<Api> api_;
};

TEST_F(SetupApi, GetSetupStatusRecordsTheOutcomeAndMarkAdSettingsChangesCheck13) {
  standins({"idevice_id"});
  const Json first = call("get_setup_status");
  ASSERT_EQ(first["ok"], true) << first;
  Json flags = stored();
  ASSERT_TRUE(flags.contains("setup_passed"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : flags["setup_passed"].items()) {
    keys.push_back(key);
    EXPECT_EQ(value, (*find_row(first, key))["status"] == "ok") << key;
  }
  EXPECT_EQ(keys, std::vector<std::string>(setup::CHECK_ORDER.begin(), setup::CHECK_ORDER.end()));
  EXPECT_EQ(flags["setup_complete"], first["all_required_ok"]);
  EXPECT_EQ((*find_row(first, "ad_settings"))["status"], "warn");

  EXPECT_EQ(call("mark_ad_settings", {"yes"}), (Json{{"ok", true}}));
  EXPECT_EQ(stored()["ad_settings_done"], true);
  EXPECT_EQ((*find_row(call("get_setup_status"), "ad_settings"))["status"], "ok");
  EXPECT_EQ(stored()["setup_passed"]["ad_settings"], true);
  EXPECT_EQ(call("mark_ad_settings", {false}), (Json{{"ok", true}}));
  EXPECT_EQ((*find_row(call("get_setup_status"), "ad_settings"))["status"], "warn");

  // One check again: the row a full run gives, and the flag it reads as it stands now.
  const Json full = *find_row(call("get_setup_status"), "ad_settings");
  EXPECT_EQ(call("run_setup_check", {"ad_settings"}), (Json{{"ok", true}, {"row", full}}));
  call("mark_ad_settings", {true});
  EXPECT_EQ(call("run_setup_check", {"ad_settings"})["row"]["status"], "ok");
  EXPECT_EQ(call("run_setup_check", {"check_ad_settings"}),
            (Json{{"ok", false}, {"error", "No check named 'check_ad_settings'."}}));
  EXPECT_EQ(call("run_setup_check", {5})["error"], "TypeError: id must be a text, not number");
}

TEST_F(SetupApi, SaveFoundUdidTrimsAndRefusesBlanks) {
  for (const Json& blank : {Json("   "), Json(""), Json(nullptr)}) {
    EXPECT_EQ(call("save_found_udid", {blank}),
              (Json{{"ok", false}, {"error", "no UDID provided"}}))
        << blank;
  }
  EXPECT_EQ(call("save_found_udid", Json::array({" " + OTHER + "\t"})),
            (Json{{"ok", true}, {"udid", OTHER}}));
  EXPECT_EQ(stored()["udid"], OTHER);
  // The bridge uses it at once: the iPhone check now looks for this phone.
  standins({"idevice_id", "ideviceinfo", "ideviceinstaller"});
  scenario({{"devices", Json::array({device(OTHER, "Other")})}});
  const Json status = call("get_setup_status");
  const Json* phone = find_row(status, "iphone");
  ASSERT_NE(phone, nullptr) << status;
  EXPECT_EQ((*phone)["status"], "ok");
  EXPECT_EQ((*phone)["meta"]["configured"], OTHER);
}

TEST_F(SetupApi, FixSetupRunsScriptsOnlyForTheFourScriptedChecks) {
  for (const char* id : {"iphone", "tavro_env", "wda_responding", "mjpeg_stream", "ad_settings",
                         "xcode", "homebrew", "scripts", "importer", "no such check"}) {
    EXPECT_EQ(call("fix_setup", {id}),
              (Json{{"ok", false}, {"error", std::string("No automatic fix for '") + id + "'."}}));
  }
  standins({"brew"});
  scenario({{"brew", {{"formulae", Json::array()}}}});
  EXPECT_EQ(call("fix_setup", {"tesseract"}), (Json{{"ok", true}}));
  const auto log_text = [&] {
    const Json log = call("get_live_log", Json::array({0}));
    std::string text;
    for (const Json& line : log["lines"]) text += line["text"].get<std::string>() + "\n";
    return text;
  };
  ASSERT_TRUE(testing::eventually(
      [&] {
        return log_text().find("[setup:tesseract finished with code 0]") != std::string::npos;
      },
      30s))
      << log_text();
  const std::string text = log_text();
  EXPECT_NE(text.find("$ " + work / "bin/brew install tesseract"), std::string::npos) << text;
  EXPECT_NE(text.find("==> Pouring tesseract"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------

TEST_F(SetupRig, FixScriptsQuoteEveryValueTheyInsert) {
  SetupContext ctx = context(work / "it's my tools");
  // Homebrew nowhere: the bare name, so bash reports the missing program itself.
  EXPECT_EQ(setup::fix_command("libimobiledevice", ctx), "brew install libimobiledevice");
  standins({"brew"});
  EXPECT_EQ(setup::fix_command("libimobiledevice", ctx),
            work / "bin/brew install libimobiledevice");
  EXPECT_EQ(setup::fix_command("tesseract", ctx), work / "bin/brew install tesseract");
  EXPECT_FALSE(setup::fix_command("iphone", ctx));

  const std::string venv = "'" + work / "it'\"'\"'s my tools/venv'";
  const std::string pip = "'" + work / "it'\"'\"'s my tools/venv/bin/pip'";
  const std::string python = *setup::which("python3");
  EXPECT_EQ(setup::fix_command("venv", ctx), python + " -m venv " + venv + " && " + pip +
                                                 " install --upgrade pip && " + pip +
                                                 " install requests pillow pytesseract");

  // Folders saved with a trailing "/" give no "//" in a command or a message.
  SetupContext slashed = context(work / "tools//");
  slashed.wda_dir = work / "wda/";
  for (const char* fix : {"venv", "webdriveragent"}) {
    const auto command = setup::fix_command(fix, slashed);
    ASSERT_TRUE(command.has_value()) << fix;
    for (const char* doubled : {"tools//", "wda//", "tools/'/", "wda/'/"}) {
      EXPECT_EQ(command->find(doubled), std::string::npos) << *command;
    }
  }
  EXPECT_EQ(check_row_json(setup::check_venv(slashed))["detail"],
            "venv not found at " + work / "tools/venv/bin/python");
}

TEST(SetupFixEnvironment, HomebrewFoldersGoFirstAlways) {
  const auto path_of = [] {
    for (const auto& [key, value] : setup::fix_environment()) {
      if (key == "PATH") return value;
    }
    return std::string("(none)");
  };
  {
    ScopedEnv path("PATH", "/usr/local/bin:/opt/homebrew/bin:/usr/bin");
    EXPECT_EQ(path_of(),
              "/opt/homebrew/bin:/usr/local/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin");
  }
  {
    ScopedEnv path("PATH", "");
    EXPECT_EQ(path_of(), "/opt/homebrew/bin:/usr/local/bin");
  }
  {
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(path_of(), "/opt/homebrew/bin:/usr/local/bin");
  }
  ScopedEnv marker("TAVRO_FIX_MARKER", "kept");
  bool kept = false;
  for (const auto& [key, value] : setup::fix_environment())
    kept |= key == "TAVRO_FIX_MARKER" && value == "kept";
  EXPECT_TRUE(kept);
}

// The WebDriverAgent fix, run by bash against repositories built from the fixture checkout.
class WdaFix : public SetupRig {
 protected:
  std::string repo_dir;
  std::string patch_copy;

  void SetUp() override {
    SetupRig::SetUp();
    // The patch under a path with a blank and a quote, as an app bundle's might be.
    patch_copy = work / "Tavro's Resources/ios18-ax-free-gestures.patch";
    fs::create_directories(fs::path(patch_copy).parent_path());
    fs::copy_file(PATCH, patch_copy);
  }

  static std::string git() { return "git -c user.name=Tavro -c user.email=tavro@example.invalid"; }

  // A repository holding the fixture, plus an optional change committed on top.
  std::string make_repo(const std::string& where, const std::string& change = "") {
    fs::copy(FIXTURE, where, fs::copy_options::recursive);
    sh("git init -q . && " + git() + " add -A && " + git() + " commit -qm upstream", where);
    if (!change.empty()) sh(change + " && " + git() + " commit -qam local", where);
    return where;
  }

  struct Outcome {
    std::optional<int> status;
    std::string output;
  };
  Outcome fix(const std::string& wda_dir, const std::string& repo = "") {
    SetupContext ctx = context();
    ctx.wda_dir = wda_dir;
    ctx.patch_path = patch_copy;
    if (!repo.empty()) ctx.wda_repo = repo;
    const auto script = setup::fix_command("webdriveragent", ctx);
    EXPECT_TRUE(script);
    const auto r = run_command({"/bin/bash", "-c", *script}, 120s);
    return {r.status, r.output};
  }
};

TEST_F(WdaFix, AppliesCleanlyThenFindsThePatchPresent) {
  const std::string wda = make_repo(work / "WebDriverAgent");
  const Outcome first = fix(wda);
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find(">> patch applied cleanly"), std::string::npos) << first.output;
  EXPECT_TRUE(setup::wda_patched(wda));

  const Outcome again = fix(wda);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.output, ">> patch already present\n");
}

TEST_F(WdaFix, ClonesWhenTheCheckoutIsMissing) {
  const std::string upstream = make_repo(work / "upstream");
  const std::string wda = work / "Apps/WebDriver Agent";
  const Outcome r = fix(wda, upstream);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Cloning into"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(">> patch applied cleanly"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(wda + "/WebDriverAgent.xcodeproj"));
  EXPECT_TRUE(setup::wda_patched(wda));
}

TEST_F(WdaFix, DriftedCheckoutTakesAThreeWayMerge) {
  // A changed line inside the first hunk's context: a plain apply refuses, a merge does not.
  const std::string wda = make_repo(
      work / "WebDriverAgent",
      "sed -i 's/#import \"FBRuntimeUtils.h\"/#import \"FBRuntimeUtils.h\" \\/\\/ local/' "
      "WebDriverAgentLib/Commands/FBElementCommands.m");
  const Outcome r = fix(wda);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(">> patch applied via --3way"), std::string::npos) << r.output;
  EXPECT_TRUE(setup::wda_patched(wda));
  EXPECT_NE(slurp(wda + "/WebDriverAgentLib/Commands/FBElementCommands.m")
                .find("#import \"FBRuntimeUtils.h\" // local"),
            std::string::npos);
}

TEST_F(WdaFix, ConflictingCheckoutFailsWithStatus3AndAPastableCommand) {
  const std::string wda = make_repo(
      work / "WebDriverAgent",
      "sed -i 's/return self.previousItem.atPosition;/return self.previousItem.atPosition; "
      "\\/\\/ changed here/' WebDriverAgentLib/Utilities/FBW3CActionsSynthesizer.m");
  const Outcome r = fix(wda);
  EXPECT_EQ(r.status, 3) << r.output;
  const std::string line = ">> PATCH FAILED — run: git apply --reject '" + work.path() +
                           "/Tavro'\"'\"'s Resources/ios18-ax-free-gestures.patch'  then resolve "
                           "the .rej files\n";
  ASSERT_GE(r.output.size(), line.size()) << r.output;
  EXPECT_EQ(r.output.substr(r.output.size() - line.size()), line);
  // The conflict markers hold the patch's marker; the failure must stay a failure.
  EXPECT_FALSE(setup::wda_patched(wda));
  const Outcome again = fix(wda);
  EXPECT_EQ(again.status, 3) << again.output;
  EXPECT_EQ(again.output.find(">> patch already present"), std::string::npos) << again.output;
}

// A folder unzipped inside another repository is no checkout of its own; git run there used to
// take it for part of the outer one, skip every file and report success.
TEST_F(WdaFix, PatchesAFolderThatSitsInsideAnotherRepository) {
  for (const bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "tracked by the outer repository" : "untracked");
    TempDir outer;
    sh("git init -q . && echo x > readme && " + git() + " add -A && " + git() + " commit -qm outer",
       outer.path());
    const std::string wda = outer / "vendor/WebDriverAgent";
    fs::create_directories(outer / "vendor");
    fs::copy(FIXTURE, wda, fs::copy_options::recursive);
    if (tracked) sh(git() + " add -A && " + git() + " commit -qm vendored", outer.path());
    const Outcome r = fix(wda);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(">> patch applied cleanly"), std::string::npos) << r.output;
    EXPECT_TRUE(setup::wda_patched(wda));
    EXPECT_EQ(fix(wda).output, ">> patch already present\n");
  }
}

// Whatever git says, the fix reports the patch applied only when the check finds it in place.
TEST_F(WdaFix, ASuccessThatLeavesNoChangeIsAFailure) {
  const std::string wda = make_repo(work / "WebDriverAgent");
  // A patch that applies but is not the gesture change.
  sh("echo '// local note' >> WebDriverAgentLib/Commands/FBElementCommands.m && git diff > " +
         shell_quote(patch_copy) + " && git checkout -q .",
     wda);
  const Outcome r = fix(wda);
  EXPECT_EQ(r.status, 4) << r.output;
  EXPECT_NE(r.output.find(">> PATCH NOT IN PLACE \u2014 git reported success, but "
                          "WebDriverAgentLib does not hold the change. Check that " +
                          wda + " is a WebDriverAgent checkout, then apply the patch again."),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find(">> patch applied"), std::string::npos) << r.output;
}

TEST_F(WdaFix, CloneIntoAFolderThatHoldsSomethingElseFailsWithGitsStatus) {
  const std::string wda = work / "WebDriverAgent";
  write_text(wda + "/notes.txt", "not a checkout\n");
  const Outcome r = fix(wda, make_repo(work / "upstream"));
  EXPECT_EQ(r.status, 128) << r.output;
  EXPECT_NE(r.output.find("already exists and is not an empty directory"), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find(">> "), std::string::npos) << r.output;
}

}  // namespace
}  // namespace tavro
