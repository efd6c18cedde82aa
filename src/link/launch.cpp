/*
 * Starts WebDriverAgent on a phone by running `xcodebuild test` and follows that build until
 * WebDriverAgent answers, the build fails or a stop ends it. start takes a new claim in the slot
 * and spawns the process, then detaches two threads on the shared state: run reads the output into
 * the log and records signing or missing-phone failures, and watch polls the port until it
 * decides. stop moves the claim on, so those threads leave the state alone, and then ends the
 * process group. reconcile, snapshot and shutdown let the owner align the state with probes, read
 * it and end the build.
 */
#include "link/launch.hpp"

#include <signal.h>

#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/rig.hpp"
#include "base/time.hpp"
#include "health/probes.hpp"
#include "link/output_patterns.hpp"
#include "supervision/slot.hpp"

namespace tavro {

using namespace detail;

// Held through a shared_ptr that each detached thread copies, so the state stays alive for a
// running reader or watcher after WdaLaunch itself is destroyed.
struct WdaLaunch::State : std::enable_shared_from_this<State> {
  State(SupervisionTimings t, std::shared_ptr<LiveLog> l, std::function<void()> c)
      : timings(t), log(std::move(l)), on_change(std::move(c)) {}

  const SupervisionTimings timings;
  const std::shared_ptr<LiveLog> log;
  const std::function<void()> on_change;
  mutable std::mutex mutex;

  Slot wda;  // its claim is also moved on by stop, which retires the running launch
  WdaState state = WdaState::stopped;
  std::optional<std::string> error;
  std::optional<WdaFailure> kind;
  std::optional<std::string> evidence;
  // Raised in start before the watcher thread exists and lowered by the watcher's Leaving guard on
  // every way out of watch.
  int watchers = 0;
  uint64_t spawned = 0;  // the claim whose launch was spawned; stop moves wda.claim past it
  // Set at each spawn; snapshot shows it only while the process still runs.
  std::optional<double> spawned_at;
  // Set when spawn_claimed reports that xcodebuild could not run, and cleared by every start and
  // stop.
  bool spawn_failed = false;

  // The one place the state and its error fields change; true when anything did.
  bool set_locked(WdaState next, std::optional<std::string> next_error,
                  std::optional<WdaFailure> next_kind) {
    // Compared before overwriting, so repeating the same state and error (ready to ready, say)
    // returns false and no callback fires.
    const bool changed = next != state || next_error != error || next_kind != kind;
    state = next;
    error = std::move(next_error);
    kind = next_kind;
    return changed;
  }
  // The state alone, the error fields kept.
  bool set_state_locked(WdaState next) { return set_locked(next, error, kind); }
  void changed() const {
    if (on_change) on_change();
  }

  void run(const std::shared_ptr<Process>& proc, uint64_t claim);
  void watch(const std::shared_ptr<Process>& proc, uint64_t claim, int port);
  bool watch_once(const std::shared_ptr<Process>& proc, uint64_t claim, int port);
};

WdaLaunch::WdaLaunch(SupervisionTimings timings, std::shared_ptr<LiveLog> log,
                     std::function<void()> on_change)
    : state_(std::make_shared<State>(timings, std::move(log), std::move(on_change))) {}

Outcome WdaLaunch::start(const RigPhone& phone) {
  const std::string& wda_dir = phone.wda_dir;
  State& s = *state_;
  const Outcome busy =
      Outcome::refused("WebDriverAgent build is already running.", ErrorCode::wda_build_running);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // First busy check, before the port probe and the path checks; the check is repeated under the
    // lock when the claim is taken, because another start can take the slot in between.
    if (s.wda.busy()) return busy;
  }
  // Already answering: no build is run and only the state becomes ready, with the old error fields
  // kept.
  if (wda_responding(phone.wda_port)) {
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      changed = s.set_state_locked(WdaState::ready);
    }
    if (changed) s.changed();
    return Outcome::noted("WDA already responding");
  }
  const std::string project = wda_project_path(wda_dir);
  // A missing project is refused without touching the state.
  if (!path_exists(project))
    return Outcome::refused("WebDriverAgent project not found at " + project);

  SpawnOptions options;
  options.argv = {program_path("xcodebuild"),
                  "-project",
                  project,
                  "-scheme",
                  "WebDriverAgentRunner",
                  "-destination",
                  "id=" + phone.udid,
                  "-derivedDataPath",
                  derived_data_path(phone),
                  "test"};
  options.cwd = wda_dir;
  options.input = SpawnOptions::Input::inherit;
  uint64_t claim = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.wda.busy()) return busy;
    // The returned number is what this launch's reader and watcher compare with wda.current to
    // know they are still the live launch.
    claim = s.wda.take("xcodebuild");
    s.set_locked(WdaState::starting, std::nullopt, std::nullopt);
    // Cleared because run keeps only the first evidence line and the first failure kind of a
    // launch.
    s.evidence.reset();
    s.spawn_failed = false;
    s.log->append(LogSource::wda, "$ " + join_blank(options.argv));
  }
  s.changed();
  std::string failure;
  // On failure the callback stores the message in `failure`, captured by reference, which the
  // refusal below returns.
  const auto proc = spawn_claimed(s.wda, s.mutex, options, [&](const std::string& why) {
    failure = "Couldn't run xcodebuild: " + why;
    s.set_locked(WdaState::failed, failure, WdaFailure::generic);
    s.spawn_failed = true;
  });
  if (!proc) {
    s.changed();
    return Outcome::refused(failure);
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.watchers;  // counted before the thread starts, so a reader never sees it missing
    // snapshot's `ours` compares this with the slot's claim; a later stop moves the claim past it,
    // so `ours` becomes false.
    s.spawned = claim;
    s.spawned_at = now_seconds();
  }
  std::thread(&State::run, state_, proc, claim).detach();
  std::thread(&State::watch, state_, proc, claim, phone.wda_port).detach();
  return Outcome::done();
}

void WdaLaunch::State::run(const std::shared_ptr<Process>& proc, uint64_t claim) {
  // pump_lines copies each line into the log, calls this per line and returns the exit status when
  // the output ends.
  const int status = pump_lines(*proc, *log, LogSource::wda, [&](const std::string& line) {
    const auto found = classify_wda_line(line);
    auto line_evidence = failure_evidence(line);
    if (!found && !line_evidence) return;
    bool failed_now = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (line_evidence && wda.current(claim) && !evidence) evidence = std::move(line_evidence);
      // Only the first classified failure is recorded: a later signing line after a no_device one
      // leaves the no_device help text and kind as they are.
      if (found && wda.current(claim) && !kind) {
        failed_now =
            set_locked(WdaState::failed,
                       *found == WdaFailure::no_device ? NO_DEVICE_HELP : SIGNING_HELP, *found);
      }
    }
    if (failed_now) changed();
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A stopped or replaced launch discards its exit status and raises no callback.
    if (!wda.current(claim)) return;
    // Set only after all output was pumped, so a failure the build printed is already classified
    // when the exit appears.
    wda.exit = status;
  }
  changed();  // the launch no longer runs
}

void WdaLaunch::State::watch(const std::shared_ptr<Process>& proc, uint64_t claim, int port) {
  struct Leaving {
    State& s;
    ~Leaving() {
      std::lock_guard<std::mutex> lock(s.mutex);
      --s.watchers;
    }
  } leaving{*this};
  // watch_once runs every watcher_pause until it returns false or the deadline passes.
  const auto deadline = Clock::now() + timings.wda_timeout;
  while (Clock::now() < deadline) {
    if (!watch_once(proc, claim, port)) return;
    std::this_thread::sleep_for(timings.watcher_pause);
  }
  bool changed_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!wda.current(claim)) return;
    // On timeout, a failure the reader already classified keeps its own message and kind;
    // otherwise a generic timeout message is set.
    changed_now = kind ? set_state_locked(WdaState::failed)
                       : set_locked(WdaState::failed,
                                    "WDA didn't respond within " + duration_words(WDA_TIMEOUT) +
                                        ". Check the build output in Logs; if it mentions signing, "
                                        "re-sign in Xcode.",
                                    WdaFailure::generic);
  }
  if (changed_now) changed();
}

// One pass of the watcher: false once it has decided (or its launch is no longer live).
bool WdaLaunch::State::watch_once(const std::shared_ptr<Process>& proc, uint64_t claim, int port) {
  // Live: this launch is the current one, has not been stopped and has not failed.
  const auto live_locked = [&] { return wda.current(claim) && state != WdaState::failed; };
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A launch stopped, replaced or already failed ends its watcher on this pass.
    if (!live_locked()) return false;
  }
  // An exited build whose port still answers falls through to the ready path below.
  if (const auto status = proc->poll(); status && !wda_responding(port)) {
    std::this_thread::sleep_for(timings.exit_grace);  // lets the reader classify the last lines
    bool failed_now = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Checked again after the grace sleep: the reader may have set a specific failure meanwhile,
      // which must not be overwritten by this generic one.
      if (live_locked()) {
        failed_now = set_locked(WdaState::failed,
                                "xcodebuild exited (code " + std::to_string(*status) +
                                    ") before WDA came up \u2014 check the Logs view.",
                                WdaFailure::generic);
      }
    }
    if (failed_now) changed();
    return false;
  }
  // Still running and not answering: the caller sleeps and asks again.
  if (!wda_responding(port)) return true;
  bool ready_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (live_locked()) {
      ready_now = set_state_locked(WdaState::ready);
      log->append(LogSource::app, "[WebDriverAgent is up on port " + std::to_string(port) + "]");
    }
  }
  if (ready_now) changed();
  return false;
}

// The claim moves on even when no launch runs; the process is copied out under the lock so the
// signals and waits happen without it. Whatever happened, the state ends stopped with the error
// fields and spawn_failed cleared.
Outcome WdaLaunch::stop() {
  State& s = *state_;
  std::shared_ptr<Process> proc;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.wda.claim;  // the running launch's reader and watcher now leave the state alone
    proc = s.wda.proc;
  }
  if (still_running(proc)) {
    kill_group(proc, SIGTERM);
    // SIGTERM first; SIGKILL only when the group has not exited within wda_stop_wait.
    if (!proc->wait_for(s.timings.wda_stop_wait)) {
      kill_group(proc, SIGKILL);
      // Gone before this returns, so a Start right after it is not refused as a second build.
      proc->wait_for(s.timings.kill_wait);
    }
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.set_locked(WdaState::stopped, std::nullopt, std::nullopt);
    s.spawn_failed = false;
  }
  s.changed();
  return Outcome::done();
}

// A starting launch is left to its watcher; a failed one that does not answer stays failed. Error
// fields are kept in both moves.
void WdaLaunch::reconcile(bool responding) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const WdaState now = state_->state;
    if (responding && (now == WdaState::stopped || now == WdaState::failed)) {
      changed = state_->set_state_locked(WdaState::ready);
    }
    if (!responding && now == WdaState::ready) {
      changed = state_->set_state_locked(WdaState::stopped);
    }
  }
  if (changed) state_->changed();
}

LaunchSnapshot WdaLaunch::snapshot() const {
  // One lock for the whole copy, so every field comes from the same moment.
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State& s = *state_;
  LaunchSnapshot l;
  l.state = s.state;
  l.error = s.error;
  l.kind = s.kind;
  l.evidence = s.evidence;
  l.watchers = s.watchers;
  l.launch = s.wda.claim;
  // spawned is 0 before any spawn, so nothing counts as ours until a start spawns a process.
  l.ours = s.spawned != 0 && s.spawned == s.wda.claim;
  l.running = still_running(s.wda.proc);
  // The start time and pid are reported only while the process runs.
  if (l.running) {
    l.running_since = s.spawned_at;
    l.running_pid = s.wda.proc->pid();
  }
  l.exit = s.wda.exit;
  l.spawn_failed = s.spawn_failed;
  return l;
}

// Unlike stop, this moves no claim, changes no state and does not wait for the process to exit.
void WdaLaunch::shutdown() {
  std::shared_ptr<Process> proc;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    proc = state_->wda.proc;
  }
  if (still_running(proc)) kill_group(proc, SIGTERM);
}

}  // namespace tavro
