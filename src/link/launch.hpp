// WdaLaunch: WebDriverAgent's launch on the phone — `xcodebuild test` of the WebDriverAgentRunner
// scheme, whose process keeps running while WebDriverAgent serves — with its reader (which
// recognises a missing phone and signing failures in the build output) and its watcher (which
// decides readiness within the launch time limit), and the launch state the dashboard shows.
//
// Every change of the state and its error fields goes through one step, `set_locked`, and is
// followed, once the lock is released, by a call to the change callback, so the phone link
// learns of each change as it happens.
//
// Locking: `mutex` guards every field; it is held only for short steps — never across a probe, a
// sleep, a wait, a spawn or the callback. A launch is a numbered claim: its reader and watcher
// change the fields only while their claim is the latest and no stop was asked for it. The
// shared state outlives this object for threads that are still reading a launch's output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/outcome.hpp"
#include "base/rig.hpp"
#include "link/states.hpp"
#include "supervision/live_log.hpp"
#include "supervision/process_manager.hpp"

namespace tavro {

struct LaunchSnapshot {
  WdaState state = WdaState::stopped;
  std::optional<std::string> error;
  std::optional<WdaFailure> kind;
  // The launch's first output line that says what went wrong (it may precede the failure).
  std::optional<std::string> evidence;
  int watchers = 0;  // launch watchers still deciding (a stopped launch's ends on its next pass)
  // The current launch: its number, whether this program spawned it and nobody has stopped it
  // since, whether its xcodebuild still runs, and its exit status once the process ended and all
  // its output was read (so a failure it printed is already classified).
  uint64_t launch = 0;
  bool ours = false;
  bool running = false;
  std::optional<double> running_since;  // when the running xcodebuild was spawned
  std::optional<int> running_pid;       // its process id
  std::optional<int> exit;
  bool spawn_failed = false;  // the latest start could not run xcodebuild at all
};

class WdaLaunch {
 public:
  WdaLaunch(SupervisionTimings timings, std::shared_ptr<LiveLog> log,
            std::function<void()> on_change);
  WdaLaunch(const WdaLaunch&) = delete;
  WdaLaunch& operator=(const WdaLaunch&) = delete;

  // Launches on `phone` (its checkout, UDID and build folder), asking for WebDriverAgent through
  // its forward.
  Outcome start(const RigPhone& phone);
  Outcome stop();
  // Brings the recorded state in line with a readiness probe's answer: ready when it answers
  // (unless a launch is starting), stopped when a "ready" one no longer does.
  void reconcile(bool responding);
  LaunchSnapshot snapshot() const;
  // SIGTERM to a running xcodebuild of ours, without waiting.
  void shutdown();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavro
