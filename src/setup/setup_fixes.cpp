#include "setup/setup_fixes.hpp"

#include "base/files.hpp"
#include "base/rig.hpp"
#include "base/shell.hpp"
#include "platform/process.hpp"

namespace tavro::setup {

namespace {

// The Homebrew folders as the front of a PATH, in lookup order.
std::string brew_path_prefix() {
  std::string prefix;
  for (const char* dir : BREW_PREFIXES) prefix += (prefix.empty() ? "" : ":") + std::string(dir);
  return prefix;
}

std::string brew_install(const std::string& formula) {
  return shell_quote(which("brew").value_or("brew")) + " install " + formula;
}

std::string venv_script(const SetupContext& ctx) {
  const std::string python = shell_quote(which("python3").value_or("python3"));
  const std::string venv = join_path(ctx.tavro_dir, "venv");
  const std::string pip = shell_quote(venv + "/bin/pip");
  return python + " -m venv " + shell_quote(venv) + " && " + pip + " install --upgrade pip && " +
         pip + " install requests pillow pytesseract";
}

// Clones when the checkout is missing, then applies the gesture patch unless it is already in
// place: cleanly when it can, else by a three-way merge, else it says how to finish by hand and
// ends with status 3. What git reports is confirmed by the check's own test before the patch is
// called applied; when the change is not there after all, it ends with status 4 and says so.
//
// Git looks for a repository in the folder and then in every folder above it. A WebDriverAgent
// folder that is not its own checkout but sits inside another repository (unzipped inside a
// project, say) would be taken for part of that one, and `git apply` there skips every file
// without a word and exits 0. Stopping the search at the folder itself makes git patch such a
// folder as plain files, and its own checkout as before.
std::string webdriveragent_script(const SetupContext& ctx) {
  const std::string dir = shell_quote(ctx.wda_dir);
  const std::string patch = shell_quote(ctx.patch_path);
  const std::string failed =
      ">> PATCH FAILED \u2014 run: git apply --reject " + patch + "  then resolve the .rej files";
  const std::string missing =
      ">> PATCH NOT IN PLACE \u2014 git reported success, but WebDriverAgentLib does not hold "
      "the change. Check that " +
      ctx.wda_dir + " is a WebDriverAgent checkout, then apply the patch again.";
  const std::string clone = "if [ ! -e " + shell_quote(wda_project_path(ctx.wda_dir)) +
                            " ]; then git clone " + shell_quote(ctx.wda_repo) + " " + dir + "; fi";
  const std::string own_checkout_only =
      "GIT_CEILING_DIRECTORIES=\"$(cd .. && pwd -P)\"; export GIT_CEILING_DIRECTORIES";
  // The check's own test: the marker in the sources, and no unmerged paths — a three-way merge
  // that conflicted leaves the marker inside conflict markers, and then the patch is not in place.
  const std::string in_place = std::string("in_place() { grep -rql --include=*.m --include=*.h ") +
                               "--include=*.swift " + WDA_PATCH_MARKER +
                               " WebDriverAgentLib 2>/dev/null && " +
                               "[ -z \"$(git ls-files -u 2>/dev/null)\" ]; }";
  const std::string confirmed = "in_place || { echo " + shell_quote(missing) + "; exit 4; }; ";
  const std::string apply =
      "if in_place; then echo '>> patch already present'; elif git apply --check " + patch +
      " 2>/dev/null && git apply " + patch + "; then " + confirmed +
      "echo '>> patch applied cleanly'; elif git apply --3way " + patch + "; then " + confirmed +
      "echo '>> patch applied via --3way'; else echo " + shell_quote(failed) + "; exit 3; fi";
  return "set -e; " + clone + "; cd " + dir + "; " + own_checkout_only + "; " + in_place + "; " +
         apply;
}

}  // namespace

std::optional<std::string> fix_command(const std::string& check_id, const SetupContext& ctx) {
  if (check_id == "libimobiledevice") return brew_install("libimobiledevice");
  if (check_id == "tesseract") return brew_install("tesseract");
  if (check_id == "venv") return venv_script(ctx);
  if (check_id == "webdriveragent") return webdriveragent_script(ctx);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> fix_environment() {
  const std::string brew = brew_path_prefix();
  auto env = current_environment();
  bool has_path = false;
  for (auto& [key, value] : env) {
    if (key != "PATH") continue;
    has_path = true;
    value = value.empty() ? brew : brew + ":" + value;
  }
  if (!has_path) env.emplace_back("PATH", brew);
  return env;
}

}  // namespace tavro::setup
