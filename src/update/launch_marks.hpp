// What a starting app leaves for a pending update. The swap script keeps the previous version
// until the new one shows that it started: the app writes its process id to LAUNCH_PID_FILE as it
// starts, so that the script can tell when it quits or hangs, and again to WINDOW_UP_FILE once its
// window answers. The app of every version writes them, the script of every version reads them,
// always in the user's temporary folder: these names are the one place both know.
#pragma once

#include <string>

namespace tavro {

inline constexpr const char* LAUNCH_PID_FILE = "tavro-control-launch.pid";
inline constexpr const char* WINDOW_UP_FILE = "tavro-control-window-up.pid";

// The folder of the marks, of the swap script and of its log: the user's temporary folder.
std::string update_folder();

// Each writes this process's id, in decimal, to its file in `folder`, replacing it whole. Never
// raises: a mark that cannot be written only makes a pending update put the previous version back.
void mark_launch(const std::string& folder = update_folder());
void mark_window_up(const std::string& folder = update_folder());

}  // namespace tavro
