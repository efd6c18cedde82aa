#include "update/swap_script.hpp"

#include "base/shell.hpp"

namespace tavro {

std::string swap_script(const SwapPlan& plan) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "set -u\n";
  s += "exec >>" + shell_quote(plan.log) + " 2>&1\n";
  s += "APP=" + shell_quote(plan.app) + "\n";
  s += "NEW=" + shell_quote(plan.fresh) + "\n";
  s += "PID=" + std::to_string(plan.pid) + "\n";
  s += "echo \"$(date) update swap starting\"\n";
  // The app is given about 12 seconds to exit; a straggler does not stop the update.
  s += "tries=0\n";
  s += "while [ \"$tries\" -lt 60 ]; do\n";
  s += "  kill -0 \"$PID\" 2>/dev/null || break\n";
  s += "  sleep 0.2\n";
  s += "  tries=$((tries + 1))\n";
  s += "done\n";
  s += "BACKUP=\"$APP.bak.$$\"\n";
  s += "if ! mv \"$APP\" \"$BACKUP\"; then\n";
  s += "  echo \"backup move failed\"\n";
  s += "  open \"$APP\"\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "if ditto \"$NEW\" \"$APP\"; then\n";
  s += "  xattr -dr com.apple.quarantine \"$APP\" 2>/dev/null || true\n";
  s += "  rm -rf \"$BACKUP\"\n";
  s += "  echo \"swap ok, relaunching\"\n";
  s += "  open \"$APP\"\n";
  s += "  exit 0\n";
  s += "fi\n";
  // The backup is only deleted after a complete copy; a failed one is undone.
  s += "echo \"install failed \u2014 rolling back to previous version\"\n";
  s += "rm -rf \"$APP\"\n";
  s += "mv \"$BACKUP\" \"$APP\"\n";
  s += "open \"$APP\"\n";
  s += "exit 1\n";
  return s;
}

}  // namespace tavro
