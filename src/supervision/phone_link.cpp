// The phone link: the port forwards and the WebDriverAgent launch with its watcher.
#include <signal.h>

#include <memory>
#include <thread>

#include "base/files.hpp"
#include "base/outcome.hpp"
#include "base/rig.hpp"
#include "health/status.hpp"
#include "platform/activity.hpp"
#include "supervision/manager_state.hpp"
#include "supervision/output_patterns.hpp"

namespace tavro {

using namespace detail;

// A forward of ours that is still running needs no process listing to be known; the listing
// is for forwards started by anyone else.
bool ProcessManager::own_forward_alive(int port) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto it = state_->iproxy_procs.find(port);
  return it != state_->iproxy_procs.end() && still_running(it->second);
}

Outcome ProcessManager::start_iproxy() {
  bool started = false;
  for (int port : IPROXY_PORTS) {
    if (own_forward_alive(port)) continue;
    if (port_forwarded(port)) {
      // Another program forwards it now: an ended forward of ours there is ours no longer.
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->iproxy_procs.erase(port);
      continue;
    }
    const std::string p = std::to_string(port);
    SpawnOptions options;
    options.argv = {program_path("iproxy"), p, p};
    options.output = OutputMode::discard;
    std::shared_ptr<Process> proc;
    try {
      proc = Process::spawn(options);
    } catch (const std::exception& e) {
      return Outcome::refused("Couldn't start iproxy " + p + ": " + e.what());
    }
    // A forward's output is discarded, so no reader holds the system activity for it: a thread
    // of its own does, until the forward ends. The hold is taken here, before the start is
    // reported.
    std::thread([proc, hold = std::make_unique<ActivityHold>()] { proc->wait(); }).detach();
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->iproxy_procs[port] = proc;
    state_->append_locked(LogSource::app, "[iproxy " + p + " " + p + " started]");
    started = true;
  }
  return started ? Outcome::done() : Outcome::noted("iproxy already running");
}

Outcome ProcessManager::start_wda(const std::string& wda_dir, const std::string& udid) {
  State& s = *state_;
  const Outcome busy =
      Outcome::refused("WebDriverAgent build is already running.", ErrorCode::wda_build_running);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.wda.busy()) return busy;
  }
  if (wda_responding()) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.wda_state = WdaState::ready;
    return Outcome::noted("WDA already responding");
  }
  const std::string project = wda_project_path(wda_dir);
  if (!path_exists(project))
    return Outcome::refused("WebDriverAgent project not found at " + project);

  SpawnOptions options;
  options.argv = {program_path("xcodebuild"),
                  "-project",
                  project,
                  "-scheme",
                  "WebDriverAgentRunner",
                  "-destination",
                  "id=" + udid,
                  "-derivedDataPath",
                  join_path(wda_dir, "DerivedData"),
                  "test"};
  options.cwd = wda_dir;
  options.input = SpawnOptions::Input::inherit;
  uint64_t claim = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.wda.busy()) return busy;
    claim = s.wda.take("xcodebuild");
    s.set_wda_locked(WdaState::starting, std::nullopt, std::nullopt);
    s.wda_evidence.reset();
    s.append_locked(LogSource::wda, "$ " + join_blank(options.argv));
  }
  std::string failure;
  const auto proc = s.spawn_claimed(s.wda, options, [&](const std::string& why) {
    failure = "Couldn't run xcodebuild: " + why;
    s.set_wda_locked(WdaState::failed, failure, WdaFailure::generic);
  });
  if (!proc) return Outcome::refused(failure);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.wda_watchers;  // counted before the thread starts, so a reader never sees it missing
    s.wda_spawned = claim;
  }
  std::thread(&State::run_wda, state_, proc, claim).detach();
  std::thread(&State::watch_wda, state_, proc, claim).detach();
  return Outcome::done();
}

void ProcessManager::State::run_wda(const std::shared_ptr<Process>& proc, uint64_t claim) {
  const int status = pump(*proc, LogSource::wda, [&](const std::string& line) {
    const auto kind = classify_wda_line(line);
    auto evidence = failure_evidence(line);
    if (!kind && !evidence) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (evidence && wda.current(claim) && !wda_evidence) wda_evidence = std::move(evidence);
    if (kind && wda.current(claim) && !wda_error_kind) {
      set_wda_locked(WdaState::failed,
                     *kind == WdaFailure::no_device ? NO_DEVICE_HELP : SIGNING_HELP, *kind);
    }
  });
  std::lock_guard<std::mutex> lock(mutex);
  if (wda.current(claim)) wda.exit = status;
}

void ProcessManager::State::watch_wda(const std::shared_ptr<Process>& proc, uint64_t claim) {
  struct Leaving {
    State& s;
    ~Leaving() {
      std::lock_guard<std::mutex> lock(s.mutex);
      --s.wda_watchers;
    }
  } leaving{*this};
  // True while this launch is the current one, has not been stopped and has not failed.
  const auto live_locked = [&] { return wda.current(claim) && wda_state != WdaState::failed; };
  const auto live = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return live_locked();
  };
  const auto deadline = Clock::now() + timings.wda_timeout;
  while (Clock::now() < deadline) {
    if (!live()) return;
    if (const auto status = proc->poll(); status && !wda_responding()) {
      std::this_thread::sleep_for(timings.exit_grace);
      std::lock_guard<std::mutex> lock(mutex);
      if (live_locked()) {
        set_wda_locked(WdaState::failed,
                       "xcodebuild exited (code " + std::to_string(*status) +
                           ") before WDA came up \u2014 check the Logs view.",
                       WdaFailure::generic);
      }
      return;
    }
    if (wda_responding()) {
      std::lock_guard<std::mutex> lock(mutex);
      if (live_locked()) {
        wda_state = WdaState::ready;
        append_locked(LogSource::app, "[WebDriverAgent is up on port 8100]");
      }
      return;
    }
    std::this_thread::sleep_for(timings.watcher_pause);
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (!wda.current(claim)) return;
  wda_state = WdaState::failed;
  if (!wda_error_kind) {
    wda_error =
        "WDA didn't respond within 3 minutes. Check the build output in Logs; if it mentions "
        "signing, re-sign in Xcode.";
    wda_error_kind = WdaFailure::generic;
  }
}

Outcome ProcessManager::stop_wda() {
  State& s = *state_;
  std::shared_ptr<Process> proc;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.wda.claim;  // the running launch's reader and watcher now leave the state alone
    proc = s.wda.proc;
  }
  if (still_running(proc)) {
    kill_group(proc, SIGTERM);
    if (!proc->wait_for(s.timings.wda_stop_wait)) {
      kill_group(proc, SIGKILL);
      // Gone before this returns, so a Start right after it is not refused as a second build.
      proc->wait_for(s.timings.kill_wait);
    }
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  s.set_wda_locked(WdaState::stopped, std::nullopt, std::nullopt);
  return Outcome::done();
}

std::vector<int> ProcessManager::ended_forwards() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<int> ended;
  for (const auto& [port, proc] : state_->iproxy_procs) {
    if (!still_running(proc)) ended.push_back(port);
  }
  return ended;
}

void ProcessManager::reconcile_wda_state(bool responding) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  WdaState& state = state_->wda_state;
  if (responding && (state == WdaState::stopped || state == WdaState::failed)) {
    state = WdaState::ready;
  }
  if (!responding && state == WdaState::ready) state = WdaState::stopped;
}

}  // namespace tavro
