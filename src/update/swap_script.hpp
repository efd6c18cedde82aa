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
  // Where the new app leaves its launch marks (launch_marks.hpp) and the script the record of a
  // version put back (ROLLED_BACK_FILE): the user's temporary folder.
  std::string marks;
  std::string from;      // the running version, which is put back when the new one fails
  std::string to;        // the new version
  int start_limit = 60;  // seconds the new version has to show its window
};

// What the script leaves in `marks` when it put the previous version back: a JSON object
// {"from": the version put back, "to": the version that did not start, "at": seconds since the
// Unix epoch}, for the app it opened to tell.
inline constexpr const char* ROLLED_BACK_FILE = "tavro-update-rolled-back.json";

// How the swap ended once the new version was opened: one of these is the script's last line.
inline constexpr const char* SWAP_NEW_STARTED = "the new version is up \u2014 backup removed";
inline constexpr const char* SWAP_OPEN_FAILED =
    "open could not start the new version \u2014 putting the previous version back";
inline constexpr const char* SWAP_NEW_EXITED =
    "the new version quit before its window was up \u2014 putting the previous version back";
inline constexpr const char* SWAP_NEW_HUNG =
    "the new version showed no window in time \u2014 ended it, putting the previous version back";
inline constexpr const char* SWAP_NEW_ABSENT =
    "the new version did not start in time \u2014 putting the previous version back";

// Where macOS 13 and later let an app change other app bundles, itself included when it is not
// signed by the same team: a move or copy of the bundle the swap was refused ("Operation not
// permitted") ends its log line with this setting and the app's name to allow there.
inline constexpr const char* SWAP_APP_MANAGEMENT_SETTING =
    "System Settings \u2192 Privacy & Security \u2192 App Management";

// A bash script that appends all its output to `log`; waits for `pid` to end (at most 60 probes
// 0.2 s apart, then goes on regardless); moves `app` to a backup beside it ("backup move failed"
// and the old app started again when it cannot); copies `fresh` in with ditto and clears its
// quarantine, or, when the copy failed, removes what was copied, moves the backup back ("install
// failed — rolling back to previous version") and starts it. After a complete copy ("swap ok,
// relaunching") it starts the new app with open and keeps the backup until the app's window is
// up (WINDOW_UP_FILE), then deletes it (SWAP_NEW_STARTED). It stops waiting when the app quits
// first (SWAP_NEW_EXITED, known by its LAUNCH_PID_FILE), ends an app still without a window after
// `start_limit` seconds (SWAP_NEW_HUNG), gives up on one that never started (SWAP_NEW_ABSENT) or
// could not be opened (SWAP_OPEN_FAILED); in those cases it puts the backup back, leaves
// ROLLED_BACK_FILE and starts the previous version. A move or copy that macOS 13 or later
// refused (sw_vers) names SWAP_APP_MANAGEMENT_SETTING on the line of its failure. Every path enters
// it through shell_quote, so no value becomes shell syntax.
std::string swap_script(const SwapPlan& plan);

}  // namespace tavro
