// The setup wizard's thirteen environment checks. Each check reads one setup context and returns
// one check row; run_checks runs all of them at once, each on its own worker, and waits a bounded
// time for each row, so a hung tool never stalls the wizard. The rows come back in the fixed
// display order whatever happened to the checks.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_value.hpp"
#include "base/rig.hpp"
#include "base/wire.hpp"
#include "settings/env_file.hpp"

namespace tavro {
class ProcessManager;
}

namespace tavro::setup {

// Default limit of a command a setup check runs (the dashboard's status probes have their own,
// shorter one).
inline constexpr std::chrono::milliseconds SETUP_CHECK_TIMEOUT{5000};
// Longest wait for each check's row in run_checks, counted from the moment that wait begins.
inline constexpr std::chrono::milliseconds CHECK_BUDGET{14000};
// Where the WebDriverAgent fix clones from when the checkout is missing.
inline constexpr const char* WDA_REPO = "https://github.com/appium/WebDriverAgent.git";
// Text the gesture patch adds under WebDriverAgentLib; its presence means the patch is applied.
inline constexpr const char* WDA_PATCH_MARKER = "resolvedScreenPoint";
// The patch as a resource path (relative to the resource root).
inline constexpr const char* WDA_PATCH_RESOURCE = "resources/ios18-ax-free-gestures.patch";
inline constexpr const char* XCODE_APPSTORE_URL = "https://apps.apple.com/app/xcode/id497799835";
inline constexpr const char* HOMEBREW_INSTALL_URL =
    "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh";

inline constexpr std::array<std::string_view, 13> CHECK_ORDER = {
    "xcode",        "homebrew",  "libimobiledevice", "tesseract", "venv",
    "scripts",      "tavro_env", "webdriveragent",   "iphone",    "wda_responding",
    "mjpeg_stream", "importer",  "ad_settings"};

// Everything a check may look at, built fresh for every run. The env file is read by the checks
// themselves (through `env`) so that a key saved a moment ago is seen.
//
// The phone's checks (iphone, wda_responding, mjpeg_stream, importer, ad_settings) look at the
// one phone the context names: its UDID, this Mac's ends of its forwards and its ad-settings
// mark. The other checks are the Mac's and read none of these.
struct SetupContext {
  std::string tavro_dir;         // the tools folder
  std::string wda_dir;           // the WebDriverAgent checkout
  std::string udid;              // the configured phone
  int wda_port = WDA_PORT;       // this Mac's end of the phone's WebDriverAgent forward
  int stream_port = MJPEG_PORT;  // this Mac's end of its screen stream's forward
  // Other phones are listed: a forward counts only on its exact port of this Mac (one phone's
  // "iproxy 9101 9100" holds 9100's digits).
  bool several = false;
  // The UDIDs of the other listed phones, given for a phone other than phone 1: a device that is
  // another phone of this panel is never offered as this one.
  std::vector<std::string> other_phones;
  std::function<LoadedEnv()> env;
  std::vector<std::string> env_keys = ENV_KEYS;
  ProcessManager* pm = nullptr;   // runs the fixes; the checks only probe
  Json ad_settings_done = false;  // the flag as stored
  std::string patch_path;         // full path of the gesture patch
  std::string wda_repo = WDA_REPO;
};

// How a check came out, and what kind of fix a row offers (a row whose fix_kind is null and
// that is fixable runs its fix script).
enum class CheckStatus { ok, warn, fail };
inline constexpr std::array<WireName<CheckStatus>, 3> CHECK_STATUSES{{
    {CheckStatus::ok, "ok"},
    {CheckStatus::warn, "warn"},
    {CheckStatus::fail, "fail"},
}};
enum class FixKind { env_form, start_everything, mark_done };
inline constexpr std::array<WireName<FixKind>, 3> FIX_KINDS{{
    {FixKind::env_form, "env_form"},
    {FixKind::start_everything, "start_everything"},
    {FixKind::mark_done, "mark_done"},
}};

// What a check found beyond its row's texts, for the page to act on. Each check that has any
// has its own record; the others have none (an empty object on the page).
struct XcodeMeta {
  std::string appstore;  // Xcode's page in the Mac App Store
};
struct ScriptsMeta {
  // Each script that exists → its version, ad finder first.
  std::vector<std::pair<std::string, std::string>> versions;
};
struct EnvKeysMeta {
  std::vector<std::string> missing;
  std::vector<std::pair<std::string, std::string>> masked;  // every key → its masked value
  std::vector<std::string> keys;
};
struct CheckoutMeta {
  bool cloned = false;
  bool patched = false;
};
struct PhoneMeta {
  std::vector<std::string> found;  // the listed UDIDs, in order
  std::string configured;
  bool offer_save = false;  // something is listed, but not the configured phone
  std::optional<std::string> suggest_udid;
  std::optional<std::string> name;
  std::optional<std::string> ios_version;
};
using CheckMeta =
    std::variant<std::monostate, XcodeMeta, ScriptsMeta, EnvKeysMeta, CheckoutMeta, PhoneMeta>;

// One check's outcome, and how the page may act on it: a fixable row without a `fix_kind` is
// repaired by the check's fix script; a `fix_kind` names what the page does instead.
struct CheckRow {
  std::string id;    // one of CHECK_ORDER
  std::string name;  // the title shown in the wizard
  CheckStatus status = CheckStatus::fail;
  std::string detail;     // one line of finding
  bool fixable = false;   // the program can repair what was found
  bool optional = false;  // does not count toward all_required_ok
  std::optional<FixKind> fix_kind;
  std::optional<std::string> fix_label;
  std::optional<std::string> instructions;
  CheckMeta meta;
};

// A check row with every other member at its default.
CheckRow row(std::string_view id, std::string_view name, CheckStatus status,
             std::string_view detail);

// The full path of a program: PATH, then the Homebrew folders; nothing when it is in neither.
std::optional<std::string> which(const std::string& name);

struct RunResult {
  std::optional<int> status;  // nothing: not startable, or killed at its limit
  std::string output;         // standard output then standard error, trimmed
  std::string stdout_text;    // standard output alone (the device list needs it)
};

// Runs an argument vector within `limit`. A command past its limit is killed and gives the
// time-out text as output; one that cannot start gives the system's text. Output that is not
// valid UTF-8 raises (kind UnicodeDecodeError): the check fails and run_checks shows why.
RunResult run(const std::vector<std::string>& argv,
              std::chrono::milliseconds limit = SETUP_CHECK_TIMEOUT);
// `name` looked up with which(), then run with `args`; "{name} not found" when it is nowhere.
RunResult run_tool(const std::string& name, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = SETUP_CHECK_TIMEOUT);

// One bullet per character but the last four, which stay readable; all bullets up to four.
std::string mask(const std::string& value);

// Whether the gesture patch's marker occurs in the sources of a WebDriverAgent checkout.
bool wda_patched(const std::string& wda_dir);

// The thirteen checks, in display order.
CheckRow check_xcode(const SetupContext& ctx);
CheckRow check_homebrew(const SetupContext& ctx);
CheckRow check_libimobiledevice(const SetupContext& ctx);
CheckRow check_tesseract(const SetupContext& ctx);
CheckRow check_venv(const SetupContext& ctx);
CheckRow check_scripts(const SetupContext& ctx);
CheckRow check_tavro_env(const SetupContext& ctx);
CheckRow check_webdriveragent(const SetupContext& ctx);
CheckRow check_iphone(const SetupContext& ctx);
CheckRow check_wda_responding(const SetupContext& ctx);
CheckRow check_mjpeg_stream(const SetupContext& ctx);
CheckRow check_importer(const SetupContext& ctx);
CheckRow check_ad_settings(const SetupContext& ctx);

struct Check {
  std::string_view function;  // the function's name, shown by the error row
  CheckRow (*run)(const SetupContext&);
};
extern const std::array<Check, 13> CHECKS;

struct CheckRun {
  std::vector<CheckRow> checks;  // the 13 rows in CHECK_ORDER
  bool all_required_ok;          // every non-optional row is ok
};

// Runs every check, one worker each. A check that fails, or gives no row within `budget` of its
// wait, is replaced by an error row; the call still waits for every check to end before it
// returns.
CheckRun run_checks(const SetupContext& ctx, std::chrono::milliseconds budget = CHECK_BUDGET);

// The check with row id `id` alone, by the same rules as in run_checks: a check that fails, or
// gives no row within `budget` of the wait, gives its error row. Nothing when no check has that
// id. Waits for the check to end before it returns.
std::optional<CheckRow> run_check(const SetupContext& ctx, std::string_view id,
                                  std::chrono::milliseconds budget = CHECK_BUDGET);

// The setup_passed flag for a run: each row's id -> its status is ok.
Json passed_by_id(const CheckRun& run);

}  // namespace tavro::setup
