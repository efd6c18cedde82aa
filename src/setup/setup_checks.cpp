/*
 * Runs the setup page's checks. Each check_* function looks at one part of the rig (tools on PATH,
 * the Python venv, scripts, keys, the WebDriverAgent checkout, the phone, its forwards and apps)
 * and returns a CheckRow with a status, a detail and optionally a repair and extra data. Commands
 * go through run and run_tool, which turn launch errors and timeouts into a missing status instead
 * of raising. run_checks starts every entry of CHECKS on its own thread, waits up to a budget for
 * each and puts an error row in place of a late or failing check, then orders the rows by
 * CHECK_ORDER; run_check does the same for one id.
 */
#include "setup/setup_checks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/rig.hpp"
#include "base/text.hpp"
#include "health/phone_apps.hpp"
#include "health/probes.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "runs/launchers.hpp"

namespace tavro::setup {

using std::chrono::milliseconds;

namespace {

constexpr milliseconds VENV_IMPORT_LIMIT{8000};
constexpr milliseconds PATCH_SEARCH_LIMIT{8000};
constexpr milliseconds SCRIPT_VERSION_LIMIT{10000};
constexpr milliseconds DEVICE_VALUE_LIMIT{4000};
constexpr milliseconds APP_LIST_LIMIT{12000};
constexpr milliseconds MJPEG_PROBE_LIMIT{2000};
constexpr const char* BULLET = "\u2022";

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The first `n` characters (code points) of valid UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size() && seen < n; ++seen) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives each sequence's length: under 0x80 one byte, under 0xE0 two, under 0xF0
    // three, else four. E.g. "é" has lead 0xC3 and takes two bytes. The min below keeps a cut-off
    // final sequence from reaching past the end.
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return text.substr(0, std::min(i, text.size()));
}

size_t char_count(const std::string& text) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), which is the number of code
  // points in valid UTF-8.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string first_line(const std::string& text) {
  const auto lines = split_lines(text);
  return lines.empty() ? std::string() : lines.front();
}

std::string last_line(const std::string& text) {
  const auto lines = split_lines(text);
  return lines.empty() ? std::string() : lines.back();
}

// Where the first byte that cannot start a valid UTF-8 sequence sits.
size_t first_invalid_byte(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len = 0;
    // Takes the shortest prefix of up to four bytes that is valid on its own; when none is, byte i
    // is the first bad one.
    for (size_t k = 1; k <= 4 && i + k <= bytes.size(); ++k) {
      if (is_valid_utf8(bytes.substr(i, k))) {
        len = k;
        break;
      }
    }
    if (len == 0) return i;
    i += len;
  }
  return bytes.size();
}

// The text of a stream, or UnicodeDecodeError naming the first bad byte.
std::string decoded(const std::string& bytes, const std::string& program) {
  if (is_valid_utf8(bytes)) return bytes;
  const size_t bad = first_invalid_byte(bytes);
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[bad]));
  // The Failure names the first bad byte in hex and its offset, e.g. byte 0xff at position 3.
  throw Failure("UnicodeDecodeError", "the output of " + program + " is not valid UTF-8 (byte " +
                                          hex + " at position " + std::to_string(bad) + ")");
}

bool flag_truth(const Json& v) {
  return json_truth(v);
}

// `r` offering a repair, under the button `label`, in every state.
CheckRow with_fix(CheckRow r, const char* label) {
  r.fixable = true;
  r.fix_label = label;
  return r;
}

}  // namespace

CheckRow row(std::string_view id, std::string_view name, CheckStatus status,
             std::string_view detail) {
  CheckRow r;
  r.id = id;
  r.name = name;
  r.status = status;
  r.detail = detail;
  return r;
}

std::optional<std::string> which(const std::string& name) {
  return locate_program(name);
}

RunResult run(const std::vector<std::string>& argv, milliseconds limit) {
  SplitCommandResult r;
  try {
    // Launch errors become detail text instead of escaping; a missing status means the command did
    // not finish.
    r = run_command_split(argv, limit);
  } catch (const std::exception& e) {
    return {std::nullopt, e.what(), ""};
  }
  if (r.timed_out()) return {std::nullopt, timeout_text(argv, limit), ""};
  // Invalid UTF-8 on either stream raises from here and does not become a result.
  const std::string out = decoded(r.out, argv.front());
  const std::string err = decoded(r.err, argv.front());
  // `output` joins stdout and stderr, trimmed, for details; the third field keeps stdout alone for
  // parsing, as check_iphone does.
  return {r.status, trim(out + err), out};
}

RunResult run_tool(const std::string& name, const std::vector<std::string>& args,
                   milliseconds limit) {
  const auto path = which(name);
  // A program missing from PATH reads as not finished, with the detail "<name> not found".
  if (!path) return {std::nullopt, name + " not found", ""};
  std::vector<std::string> argv{*path};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, limit);
}

std::string mask(const std::string& value) {
  if (value.empty()) return "";
  const size_t n = char_count(value);
  std::string out;
  // Bullets replace every character but the last four. E.g. "abcdefgh" gives four bullets then
  // "efgh", and a value of four or fewer characters is all bullets. Counting code points keeps a
  // multi-byte character whole.
  if (n <= 4) {
    for (size_t i = 0; i < n; ++i) out += BULLET;
    return out;
  }
  for (size_t i = 0; i < n - 4; ++i) out += BULLET;
  // The last four characters: skip the first n - 4 code points.
  size_t at = first_chars(value, n - 4).size();
  return out + value.substr(at);
}

bool wda_patched(const std::string& wda_dir) {
  const std::string lib = join_path(wda_dir, "WebDriverAgentLib");
  const std::string target = is_folder(lib) ? lib : wda_dir;
  try {
    const auto r = run_command({"grep", "-rql", "--include=*.m", "--include=*.h",
                                "--include=*.swift", WDA_PATCH_MARKER, target},
                               PATCH_SEARCH_LIMIT, std::nullopt, OutputMode::discard);
    // grep exits 0 only when some source file holds the marker; any other exit, or a failure to
    // launch, means not patched.
    if (r.status != 0) return false;
  } catch (const std::exception&) {
    return false;
  }
  // Unmerged paths mean a three-way merge of the patch conflicted: the marker is there, inside
  // conflict markers, but the patch is not applied. A folder git cannot read says nothing.
  try {
    const auto unmerged = run_command({"git", "-C", wda_dir, "ls-files", "-u"}, PATCH_SEARCH_LIMIT,
                                      std::nullopt, OutputMode::stdout_only);
    // Patched unless git lists unmerged paths; a timeout or a git error leaves the grep's answer
    // standing.
    return unmerged.timed_out() || unmerged.status != 0 || unmerged.output.empty();
  } catch (const std::exception&) {
    return true;
  }
}

CheckRow check_xcode(const SetupContext& /*ctx*/) {
  const RunResult select = run_tool("xcode-select", {"-p"});
  const RunResult build = run_tool("xcodebuild", {"-version"});
  // Both tools must exit 0; the version shown is xcodebuild's first line.
  const bool passed = select.status == 0 && build.status == 0;
  const std::string version =
      build.status == 0 && !build.output.empty() ? first_line(build.output) : "";
  CheckRow r =
      row("xcode", "Xcode & command line tools", passed ? CheckStatus::ok : CheckStatus::fail,
          passed ? version : "Xcode or its command line tools aren't ready");
  r.instructions =
      "Install Xcode from the App Store, then run `xcode-select --install` in Terminal.";
  r.meta = XcodeMeta{XCODE_APPSTORE_URL};
  return r;
}

CheckRow check_homebrew(const SetupContext& /*ctx*/) {
  const RunResult brew = run_tool("brew", {"--version"});
  const bool passed = brew.status == 0;
  const std::string detail =
      passed ? (brew.output.empty() ? "installed" : first_line(brew.output)) : "not installed";
  CheckRow r = row("homebrew", "Homebrew", passed ? CheckStatus::ok : CheckStatus::fail, detail);
  r.instructions = std::string("Install Homebrew \u2014 paste into Terminal:\n") +
                   "/bin/bash -c \"$(curl -fsSL " + HOMEBREW_INSTALL_URL + ")\"";
  return r;
}

CheckRow check_libimobiledevice(const SetupContext& /*ctx*/) {
  std::vector<std::string> missing;
  for (const char* name : {"iproxy", "idevice_id"}) {
    if (!which(name)) missing.emplace_back(name);
  }
  return with_fix(
      row("libimobiledevice", "libimobiledevice (iproxy, idevice_id)",
          missing.empty() ? CheckStatus::ok : CheckStatus::fail,
          missing.empty() ? "iproxy and idevice_id available" : "missing: " + join(missing, ", ")),
      "brew install libimobiledevice");
}

CheckRow check_tesseract(const SetupContext& /*ctx*/) {
  const bool found = which("tesseract").has_value();
  return with_fix(row("tesseract", "Tesseract (OCR)", found ? CheckStatus::ok : CheckStatus::fail,
                      found ? "installed" : "not installed"),
                  "brew install tesseract");
}

CheckRow check_venv(const SetupContext& ctx) {
  const char* label = "Create venv & install packages";
  const std::string python = join_path(ctx.tavro_dir, TOOLS_PYTHON);
  if (!path_exists(python)) {
    return with_fix(
        row("venv", "Python venv & packages", CheckStatus::fail, "venv not found at " + python),
        label);
  }
  // Passes only when all three packages import within the limit; the first 120 characters of the
  // error go into the detail.
  const RunResult r = run({python, "-c", "import requests, PIL, pytesseract"}, VENV_IMPORT_LIMIT);
  const bool passed = r.status == 0;
  return with_fix(
      row("venv", "Python venv & packages", passed ? CheckStatus::ok : CheckStatus::fail,
          passed ? "requests, pillow, pytesseract importable"
                 : "venv exists but packages missing: " + first_chars(r.output, 120)),
      label);
}

CheckRow check_scripts(const SetupContext& ctx) {
  const std::string venv_python = join_path(ctx.tavro_dir, TOOLS_PYTHON);
  // Falls back to python3 on PATH, or to the bare name when PATH has none, so the scripts'
  // versions can still be asked.
  const std::string python =
      path_exists(venv_python) ? venv_python : which("python3").value_or("python3");
  ScriptsMeta meta;
  std::vector<std::string> missing;
  for (const std::string& name :
       {run_script(RunName::ad_finder), run_script(RunName::code_grabber)}) {
    const std::string script = join_path(ctx.tavro_dir, name);
    if (!path_exists(script)) {
      missing.emplace_back(name);
      continue;
    }
    const RunResult r = run({python, script, "--version"}, SCRIPT_VERSION_LIMIT);
    // A script's version is the last line it prints, cut to 80 characters; a failed run or no
    // output records "version unknown" without failing the check.
    meta.versions.emplace_back(name, r.status == 0 && !r.output.empty()
                                         ? first_chars(last_line(r.output), 80)
                                         : "version unknown");
  }
  std::string detail;
  // The check fails only for missing scripts, never for unknown versions.
  if (missing.empty()) {
    std::vector<std::string> parts;
    for (const auto& [name, version] : meta.versions) parts.push_back(name + " \u2192 " + version);
    detail = join(parts, "; ");
  } else {
    detail = "missing: " + join(missing, ", ");
  }
  CheckRow r =
      row("scripts", "Tool scripts", missing.empty() ? CheckStatus::ok : CheckStatus::fail, detail);
  r.instructions = "Copy " + run_script(RunName::ad_finder) + " and " +
                   run_script(RunName::code_grabber) + " from the shared folder / repo into " +
                   ctx.tavro_dir + ".";
  r.meta = std::move(meta);
  return r;
}

CheckRow check_tavro_env(const SetupContext& ctx) {
  // Without an env loader, every expected key counts as missing.
  const LoadedEnv loaded = ctx.env ? ctx.env() : LoadedEnv{{}, ctx.env_keys};
  EnvKeysMeta meta{loaded.missing, {}, ctx.env_keys};
  for (const auto& key : ctx.env_keys) {
    const std::string* value = loaded.env.get(key);
    // Each expected key gets a masked value; an unset key masks to empty text.
    meta.masked.emplace_back(key, mask(value != nullptr ? *value : ""));
  }
  const bool passed = loaded.missing.empty();
  CheckRow r =
      with_fix(row("tavro_env", "tavro.env keys", passed ? CheckStatus::ok : CheckStatus::fail,
                   passed ? "all three keys set" : "missing/empty: " + join(loaded.missing, ", ")),
               "Enter keys");
  r.fix_kind = FixKind::env_form;
  r.meta = std::move(meta);
  return r;
}

CheckRow check_webdriveragent(const SetupContext& ctx) {
  const bool cloned = path_exists(join_path(ctx.wda_dir, WDA_PROJECT));
  const bool patched = cloned && wda_patched(ctx.wda_dir);
  // Every state shares the instructions and the checkout data; only the status, detail and repair
  // differ.
  auto state = [&](CheckStatus status, const std::string& detail, bool fixable, const char* label) {
    CheckRow r = row("webdriveragent", "WebDriverAgent", status, detail);
    r.fixable = fixable;
    r.fix_label = label;
    r.instructions =
        "After cloning: open WebDriverAgent.xcodeproj in Xcode, select the WebDriverAgentRunner "
        "scheme and your iPhone, set the signing team, and press Cmd+U once so the device is "
        "provisioned and trusted.";
    r.meta = CheckoutMeta{cloned, patched};
    return r;
  };
  if (!cloned) {
    return state(CheckStatus::fail, "WebDriverAgent not found at " + ctx.wda_dir, true,
                 "Clone & patch");
  }
  if (!patched) {
    return state(CheckStatus::warn, "present, but the iOS 18 gesture patch isn't applied", true,
                 "Apply patch");
  }
  // The ok state keeps a label but offers no repair.
  return state(CheckStatus::ok, "cloned and patched", false, "Re-apply patch");
}

CheckRow check_iphone(const SetupContext& ctx) {
  const char* instructions = "Plug the iPhone in with an Apple cable, unlock it, and tap Trust.";
  const RunResult listing = run_tool("idevice_id", {"-l"});
  // A missing status means idevice_id could not run at all; a non-zero exit still goes on to read
  // whatever it listed.
  if (!listing.status) {
    CheckRow r = row("iphone", "iPhone connected & trusted", CheckStatus::fail,
                     "idevice_id unavailable \u2014 install libimobiledevice first");
    r.instructions = instructions;
    return r;
  }
  PhoneMeta meta;
  meta.configured = ctx.udid;
  std::vector<std::string>& found = meta.found;
  for (const auto& line : split_lines(listing.stdout_text)) {
    std::string udid = trim(line);
    if (!udid.empty()) found.push_back(std::move(udid));
  }
  const bool configured_found = std::find(found.begin(), found.end(), ctx.udid) != found.end();
  // The devices that may be this phone: every listed one but the panel's other phones.
  std::vector<std::string> unclaimed;
  for (const std::string& udid : found) {
    if (std::find(ctx.other_phones.begin(), ctx.other_phones.end(), udid) ==
        ctx.other_phones.end()) {
      unclaimed.push_back(udid);
    }
  }

  CheckStatus status = CheckStatus::warn;
  std::string detail;
  // The cases in order: nothing listed fails; the configured UDID listed passes; only other
  // phones' devices listed fails; an unclaimed device listed warns. E.g. A and B listed, C
  // configured and other phones [A] gives a warning naming B.
  if (found.empty()) {
    status = CheckStatus::fail;
    detail = "no device detected";
  } else if (configured_found) {
    status = CheckStatus::ok;
    detail = "connected: " + ctx.udid;
  } else if (unclaimed.empty()) {
    status = CheckStatus::fail;
    detail = "not connected \u2014 the devices listed are this panel's other phones";
  } else {
    detail = "a device is connected (" + unclaimed.front() + ") but it doesn't match Settings";
  }

  // Name and iOS version are asked only of the configured phone once it is listed. Each key runs
  // ideviceinfo separately, and a failed or empty answer leaves it unset.
  if (!ctx.udid.empty() && configured_found) {
    auto value = [&](const char* key) -> std::optional<std::string> {
      const RunResult r = run_tool("ideviceinfo", {"-u", ctx.udid, "-k", key}, DEVICE_VALUE_LIMIT);
      if (r.status == 0 && !trim(r.output).empty()) return first_line(r.output);
      return std::nullopt;
    };
    meta.name = value("DeviceName");
    meta.ios_version = value("ProductVersion");
  }
  // The page saves a found UDID as phone 1's setting; another phone's is changed in its entry.
  meta.offer_save = !unclaimed.empty() && !configured_found && ctx.other_phones.empty();
  if (!unclaimed.empty()) meta.suggest_udid = unclaimed.front();
  CheckRow r = row("iphone", "iPhone connected & trusted", status, detail);
  r.instructions = instructions;
  r.meta = std::move(meta);
  return r;
}

CheckRow check_wda_responding(const SetupContext& ctx) {
  const bool responding = wda_responding(ctx.wda_port);
  CheckRow r = with_fix(row("wda_responding", "WebDriverAgent responding",
                            responding ? CheckStatus::ok : CheckStatus::fail,
                            responding ? "responding on " + local_url(ctx.wda_port)
                                       : "not responding on :" + std::to_string(ctx.wda_port)),
                        "Start everything");
  r.fix_kind = FixKind::start_everything;
  return r;
}

CheckRow check_mjpeg_stream(const SetupContext& ctx) {
  // Only an HTTP 200 within the probe limit counts as reachable.
  const bool reachable = http_status(mjpeg_url(ctx.stream_port), MJPEG_PROBE_LIMIT) == 200L;
  // A forward that runs with nothing answering behind it is not "not forwarded": the phone or
  // WebDriverAgent is what is missing, and starting the forward again would change nothing.
  std::string detail = "reachable";
  if (!reachable) {
    detail = port_forwarded(ctx.stream_port, ctx.several)
                 ? "forwarded, but nothing answers behind it \u2014 no phone, or WebDriverAgent "
                   "is not running on it"
                 : "not forwarded \u2014 Start everything to enable the preview";
  }
  CheckRow r =
      row("mjpeg_stream", "Live preview stream (port " + std::to_string(ctx.stream_port) + ")",
          reachable ? CheckStatus::ok : CheckStatus::warn, detail);
  // Optional, so a warning here does not clear run_checks' all_required_ok.
  r.optional = true;
  r.fix_kind = FixKind::start_everything;
  r.fix_label = "Start everything";
  // WebDriverAgent streams its screen whenever it runs, a tool or not.
  r.instructions = "The live phone preview streams from WebDriverAgent on port " +
                   std::to_string(MJPEG_PORT) +
                   " whenever WebDriverAgent runs, with or without a tool.";
  return r;
}

CheckRow check_importer(const SetupContext& ctx) {
  const bool installed = app_installed(ctx.udid, IMPORTER_BUNDLE_ID, APP_LIST_LIMIT);
  CheckRow r =
      row("importer", "Photo importer helper", installed ? CheckStatus::ok : CheckStatus::warn,
          installed ? "installed" : "not installed \u2014 install from the Signing tab");
  r.optional = true;
  r.instructions =
      "The photo poster needs the TavroImporter helper app. Install it from the Signing tab "
      "\u203a Photo importer.";
  return r;
}

CheckRow check_ad_settings(const SetupContext& ctx) {
  // Goes by the truth of the flag value the context carries; the phone is not asked.
  const bool done = flag_truth(ctx.ad_settings_done);
  CheckRow r = row("ad_settings", "Ad settings permission (Tavro Codes only)",
                   done ? CheckStatus::ok : CheckStatus::warn,
                   done ? "marked done" : "enable on the phone, then mark done");
  r.optional = true;
  r.fix_kind = FixKind::mark_done;
  r.instructions =
      "On the phone: TikTok \u2192 Settings and privacy \u2192 Creator tools \u2192 Ad "
      "settings \u2192 enable ad permissions.";
  return r;
}

// Each function name is "check_" plus the id its row carries. error_row and run_check rely on this
// to pair a check with its row.
const std::array<Check, 13> CHECKS = {{
    {"check_xcode", check_xcode},
    {"check_homebrew", check_homebrew},
    {"check_libimobiledevice", check_libimobiledevice},
    {"check_tesseract", check_tesseract},
    {"check_venv", check_venv},
    {"check_scripts", check_scripts},
    {"check_tavro_env", check_tavro_env},
    {"check_webdriveragent", check_webdriveragent},
    {"check_iphone", check_iphone},
    {"check_wda_responding", check_wda_responding},
    {"check_mjpeg_stream", check_mjpeg_stream},
    {"check_importer", check_importer},
    {"check_ad_settings", check_ad_settings},
}};

namespace {

CheckRow error_row(std::string_view function, const std::string& text) {
  std::string_view id = function;
  // Stripping the prefix gives the row id, so an error row takes the place of the row the check
  // would have returned; the function name becomes its shown name.
  id.remove_prefix(std::string_view("check_").size());
  return row(id, function, CheckStatus::fail, "check errored: " + text);
}

// The worker's row if it came within `budget` (counted from now) and did not fail; otherwise the
// check's error row.
CheckRow await_row(std::future<CheckRow>& worker, std::string_view function, milliseconds budget) {
  // A late worker gives an error row with no further text, and its future is left for the caller's
  // scope to wait on. Each call's budget starts when its wait starts, not when the worker did.
  if (worker.wait_for(budget) != std::future_status::ready) return error_row(function, "");
  try {
    return worker.get();
  } catch (const std::exception& e) {
    return error_row(function, e.what());
  }
}

}  // namespace

CheckRun run_checks(const SetupContext& ctx, milliseconds budget) {
  // std::less<> lets the map be searched with the string_view ids of CHECK_ORDER.
  std::map<std::string, CheckRow, std::less<>> by_id;
  {
    // One worker per check. The futures of std::async wait for their worker when destroyed,
    // so leaving this scope waits for every check, a late one included; its row is dropped.
    std::vector<std::future<CheckRow>> workers;
    workers.reserve(CHECKS.size());
    for (const Check& check : CHECKS) {
      // The context is captured by reference; it outlives the workers because every future is
      // destroyed, waiting, before this function returns.
      workers.push_back(std::async(std::launch::async, [&ctx, fn = check.run] { return fn(ctx); }));
    }
    for (size_t i = 0; i < CHECKS.size(); ++i) {
      CheckRow r = await_row(workers[i], CHECKS[i].function, budget);
      std::string id = r.id;
      by_id[std::move(id)] = std::move(r);
    }
  }
  std::vector<CheckRow> checks;
  bool all_required_ok = true;
  // Rows come out in CHECK_ORDER; a row whose id is not listed there is dropped.
  for (std::string_view id : CHECK_ORDER) {
    auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    CheckRow& r = it->second;
    // Optional rows never clear the flag, but a required warning does. E.g. a warn from
    // check_webdriveragent makes all_required_ok false.
    if (!r.optional && r.status != CheckStatus::ok) all_required_ok = false;
    checks.push_back(std::move(r));
  }
  return {std::move(checks), all_required_ok};
}

std::optional<CheckRow> run_check(const SetupContext& ctx, std::string_view id,
                                  milliseconds budget) {
  const std::string function = "check_" + std::string(id);
  for (const Check& check : CHECKS) {
    if (check.function != function) continue;
    // Its own worker, as in a full run, so a hung tool costs the budget and no more; the
    // future's destructor still waits for the worker.
    auto worker = std::async(std::launch::async, [&ctx, fn = check.run] { return fn(ctx); });
    return await_row(worker, check.function, budget);
  }
  // An id with no check gives nothing instead of an error row.
  return std::nullopt;
}

Json passed_by_id(const CheckRun& run) {
  Json passed = Json::object();
  // Only ok counts as passed; warn and fail both store false.
  for (const CheckRow& r : run.checks) passed[r.id] = r.status == CheckStatus::ok;
  return passed;
}

}  // namespace tavro::setup
