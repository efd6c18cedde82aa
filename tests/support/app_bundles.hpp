// Fake app bundles for the updater's tests: a bundle shaped like the packaged app whose
// executable leaves the launch marks the swap script waits for (or does not), a process that
// stands in for the running app, and small helpers to look at what the swap left.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "update/launch_marks.hpp"

namespace tavro::testing {

// What a version's executable does once opened, as the swap script sees it through the marks
// the app leaves in its temporary folder ("${TMPDIR:-/tmp}", as update_folder() reads it).
enum class Launch {
  starts,      // its window comes up
  quits,       // it ends before its window is up
  hangs,       // it runs without ever showing a window
  never_runs,  // it never gets as far as its first mark (a library missing, say)
};

// A bundle shaped like the packaged app: Info.plist and an executable that says which it is and
// under which process id ("Tavro Control 1.2.0 (installed) as 4242"), then does what `launch` says.
inline void make_bundle(const std::string& app, const std::string& version,
                        const std::string& label = "installed", Launch launch = Launch::starts) {
  write_text(app + "/Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleShortVersionString</key><string>" +
                 version +
                 "</string><key>CFBundleExecutable</key><string>Tavro Control</string>"
                 "</dict></plist>\n");
  const std::string marks = "\"${TMPDIR:-/tmp}\"/";
  std::string script = "#!/bin/sh\n";
  if (launch != Launch::never_runs) script += "echo $$ > " + marks + LAUNCH_PID_FILE + "\n";
  script += "echo 'Tavro Control " + version + " (" + label + ")' as $$\n";
  switch (launch) {
    case Launch::starts:
      script += "echo $$ > " + marks + WINDOW_UP_FILE + "\n";
      break;
    case Launch::hangs:
      script += "exec sleep 300\n";
      break;
    case Launch::quits:
    case Launch::never_runs:
      script += "exit 1\n";
      break;
  }
  const std::string exe = app + "/Contents/MacOS/Tavro Control";
  write_text(exe, script);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
}

inline double seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// A process that stands in for the running app, which the swap script waits for.
struct StandInApp {
  std::shared_ptr<Process> process = Process::spawn({.argv = {"sleep", "120"}});
  ~StandInApp() { quit(); }
  pid_t pid() const { return process->pid(); }
  void quit() {
    process->signal_group(SIGKILL);
    process->wait();
  }
};

inline std::vector<std::string> entries_starting(const std::string& folder,
                                                 const std::string& prefix,
                                                 bool folders_only = false) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && (!folders_only || e.is_directory())) found.push_back(name);
  }
  return found;
}

}  // namespace tavro::testing
