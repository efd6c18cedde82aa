// The script that replaces the installed bundle once the app has gone. Pure: it only writes the
// text; the updater saves it and starts it in a session of its own, so it outlives the app.
#pragma once

#include <sys/types.h>

#include <string>

namespace tavro {

struct SwapPlan {
  std::string app;    // the installed bundle
  std::string fresh;  // the new bundle, inside the work folder
  std::string log;    // appended to, never truncated
  pid_t pid = 0;      // the process the script waits for
};

// A bash script that appends all its output to `log`; waits for `pid` to end (at most 60 probes
// 0.2 s apart, then goes on regardless); moves `app` to a backup beside it ("backup move failed"
// and the old app started again when it cannot); copies `fresh` in with ditto and clears its
// quarantine; then deletes the backup ("swap ok, relaunching") or, when the copy failed, removes
// what was copied and moves the backup back ("install failed — rolling back to previous
// version"); and starts the bundle at `app` with open in every case. Every path enters it through
// shell_quote, so no value becomes shell syntax.
std::string swap_script(const SwapPlan& plan);

}  // namespace tavro
