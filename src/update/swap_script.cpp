#include "update/swap_script.hpp"

#include "base/files.hpp"
#include "base/json_value.hpp"
#include "base/shell.hpp"
#include "update/launch_marks.hpp"

namespace tavro {

namespace {

std::string say(const char* line) {
  return "echo " + shell_quote(line) + "\n";
}

// The record of a version put back, all but the time, which the script adds when it happens.
std::string rolled_back_head(const SwapPlan& plan) {
  std::string head = json_text(Json{{"from", plan.from}, {"to", plan.to}});
  head.pop_back();  // the closing brace
  return head + ",\"at\":";
}

std::string settings(const SwapPlan& plan) {
  std::string s;
  s += "APP=" + shell_quote(plan.app) + "\n";
  s += "NEW=" + shell_quote(plan.fresh) + "\n";
  s += "PID=" + std::to_string(plan.pid) + "\n";
  s += "LAUNCH_PID=" + shell_quote(join_path(plan.marks, LAUNCH_PID_FILE)) + "\n";
  s += "WINDOW_UP=" + shell_quote(join_path(plan.marks, WINDOW_UP_FILE)) + "\n";
  s += "ROLLED_BACK=" + shell_quote(join_path(plan.marks, ROLLED_BACK_FILE)) + "\n";
  s += "ROLLED_BACK_HEAD=" + shell_quote(rolled_back_head(plan)) + "\n";
  s += "START_LIMIT=" + std::to_string(plan.start_limit) + "\n";
  return s;
}

// `attempt COMMAND...` runs it with its output logged and kept in $out. On macOS 13 and later,
// changing an app bundle needs the App Management permission, and without it a move or copy fails
// with "Operation not permitted": `blocked_by_app_management` then names the setting to allow.
std::string attempts() {
  std::string s;
  s += "attempt() {\n";
  s += "  out=$(\"$@\" 2>&1)\n";
  s += "  local status=$?\n";
  s += "  [ -z \"$out\" ] || printf '%s\\n' \"$out\"\n";
  s += "  return $status\n";
  s += "}\n";
  s += "blocked_by_app_management() {\n";
  s += "  case \"$out\" in *\"Operation not permitted\"*) ;; *) return 0 ;; esac\n";
  s += "  local major\n";
  s += "  major=$(sw_vers -productVersion 2>/dev/null | cut -d. -f1)\n";
  s += "  case \"$major\" in \"\" | *[!0-9]*) return 0 ;; esac\n";
  s += "  [ \"$major\" -ge 13 ] || return 0\n";
  s += "  printf ' \u2014 macOS blocked it: allow %s in %s, then install the update again' \\\n";
  s += "    \"$(basename \"$APP\" .app)\" " + shell_quote(SWAP_APP_MANAGEMENT_SETTING) + "\n";
  s += "}\n";
  return s;
}

// Replaces the old bundle with the new one; a failure leaves the old one in place and started.
std::string swap() {
  std::string s;
  // The app is given about 12 seconds to exit; a straggler does not stop the update.
  s += "tries=0\n";
  s += "while [ \"$tries\" -lt 60 ]; do\n";
  s += "  kill -0 \"$PID\" 2>/dev/null || break\n";
  s += "  sleep 0.2\n";
  s += "  tries=$((tries + 1))\n";
  s += "done\n";
  s += "BACKUP=\"$APP.bak.$$\"\n";
  s += "if ! attempt mv \"$APP\" \"$BACKUP\"; then\n";
  s += "  echo \"backup move failed$(blocked_by_app_management)\"\n";
  s += "  open \"$APP\"\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "if ! attempt ditto \"$NEW\" \"$APP\"; then\n";
  s += "  echo \"install failed \u2014 rolling back to previous "
       "version$(blocked_by_app_management)\"\n";
  s += "  rm -rf \"$APP\"\n";
  s += "  mv \"$BACKUP\" \"$APP\"\n";
  s += "  open \"$APP\"\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "xattr -dr com.apple.quarantine \"$APP\" 2>/dev/null || true\n";
  s += "echo \"swap ok, relaunching\"\n";
  return s;
}

// A process that runs: not gone, and not a zombie nobody has reaped yet.
std::string helpers() {
  std::string s;
  s += "running() {\n";
  s += "  case \"$(ps -o stat= -p \"$1\" 2>/dev/null)\" in \"\" | Z*) return 1 ;; esac\n";
  s += "}\n";
  // Asked to quit, then killed after 5 seconds; gone before the previous version opens, which
  // macOS would otherwise take for the running app.
  s += "end_new_app() {\n";
  s += "  kill -TERM \"$NEW_PID\" 2>/dev/null\n";
  s += "  n=0\n";
  s += "  while running \"$NEW_PID\" && [ \"$n\" -lt 25 ]; do sleep 0.2; n=$((n + 1)); done\n";
  s += "  kill -KILL \"$NEW_PID\" 2>/dev/null\n";
  s += "  while running \"$NEW_PID\" && [ \"$n\" -lt 50 ]; do sleep 0.2; n=$((n + 1)); done\n";
  s += "}\n";
  s += "put_back() {\n";
  s += "  rm -rf \"$APP\"\n";
  s += "  if ! attempt mv \"$BACKUP\" \"$APP\"; then\n";
  s += "    echo \"putting the previous version back failed \u2014 it is at "
       "$BACKUP$(blocked_by_app_management)\"\n";
  s += "    exit 1\n";
  s += "  fi\n";
  s += "  printf '%s%s}\\n' \"$ROLLED_BACK_HEAD\" \"$(date +%s)\" > \"$ROLLED_BACK.$$\" &&\n";
  s += "    mv \"$ROLLED_BACK.$$\" \"$ROLLED_BACK\"\n";
  s += "  open \"$APP\"\n";
  s += "  exit 1\n";
  s += "}\n";
  return s;
}

// Opens the new version and keeps the backup until its window is up. The app's exit is looked
// at before its mark, so an app that marked and then quit counts as started.
std::string watch_new_app() {
  std::string s;
  s += "rm -f \"$LAUNCH_PID\" \"$WINDOW_UP\"\n";
  s += "if ! open \"$APP\"; then\n";
  s += "  " + say(SWAP_OPEN_FAILED);
  s += "  put_back\n";
  s += "fi\n";
  s += "NEW_PID=\"\"\n";
  s += "waited=0\n";
  s += "while [ \"$waited\" -lt $((START_LIMIT * 5)) ]; do\n";
  s += "  if [ -z \"$NEW_PID\" ] && [ -s \"$LAUNCH_PID\" ]; then\n";
  s += "    NEW_PID=$(cat \"$LAUNCH_PID\")\n";
  s += "    case \"$NEW_PID\" in \"\" | *[!0-9]*) NEW_PID=\"\" ;; esac\n";
  s += "  fi\n";
  s += "  gone=\"\"\n";
  s += "  if [ -n \"$NEW_PID\" ] && ! running \"$NEW_PID\"; then gone=1; fi\n";
  s += "  if [ -s \"$WINDOW_UP\" ]; then\n";
  s += "    rm -rf \"$BACKUP\"\n";
  s += "    " + say(SWAP_NEW_STARTED);
  s += "    exit 0\n";
  s += "  fi\n";
  s += "  if [ -n \"$gone\" ]; then\n";
  s += "    " + say(SWAP_NEW_EXITED);
  s += "    put_back\n";
  s += "  fi\n";
  s += "  sleep 0.2\n";
  s += "  waited=$((waited + 1))\n";
  s += "done\n";
  s += "if [ -n \"$NEW_PID\" ]; then\n";
  s += "  end_new_app\n";
  s += "  " + say(SWAP_NEW_HUNG);
  s += "else\n";
  s += "  " + say(SWAP_NEW_ABSENT);
  s += "fi\n";
  s += "put_back\n";
  return s;
}

}  // namespace

std::string swap_script(const SwapPlan& plan) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "set -u\n";
  s += "exec >>" + shell_quote(plan.log) + " 2>&1\n";
  s += settings(plan);
  s += "echo \"$(date) update swap starting\"\n";
  s += attempts();
  s += swap();
  s += helpers();
  // The backup is only deleted once the new version has shown its window; until then a version
  // that cannot start (a newer macOS, another processor, a library missing) is undone.
  s += watch_new_app();
  return s;
}

}  // namespace tavro
