/*
 * Runs tool scripts (one slot per phone) and one setup shell, and streams their output into the
 * live log through detached reader threads. start_tool and start_setup_fix check and claim a slot
 * under the State mutex, spawn through spawn_claimed, and then hand the process to run_tool or
 * run_setup. Those readers pump lines until the process exits and record the exit only while their
 * claim is still the latest. stop_tool sends escalating signals to a tool's process group;
 * shutdown does that for every running phone at once. Tool starts and ends reach the listener
 * through tell_tool, which copies what it needs before dropping the lock.
 */
#include "supervision/process_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "base/files.hpp"
#include "base/outcome.hpp"
#include "base/rig.hpp"
#include "base/time.hpp"
#include "supervision/manager_state.hpp"

namespace tavro {

using namespace detail;

namespace {

// A file opened for appending that no child inherits; null when it cannot be opened.
FILE* open_for_append(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "a");
  // When fdopen fails, no FILE owns the descriptor, so it is closed here to avoid leaking it.
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

std::string new_run_id() {
  // Milliseconds since the epoch keep ids of one program ordered and apart from every earlier
  // start; the random part keeps two programs started in one millisecond apart.
  static std::atomic<uint32_t> counter{0};
  // The salt is drawn once per program and the counter starts at 1. For ms 255, salt 42 and the
  // first call, the id is "ff-0000002a-1".
  static const uint32_t salt = std::random_device{}();
  const auto ms = static_cast<unsigned long long>(now_seconds() * 1000);
  char id[48];
  std::snprintf(id, sizeof id, "%llx-%08x-%x", ms, salt, counter.fetch_add(1) + 1);
  return id;
}

// --- the live log ----------------------------------------------------------------------------

ProcessManager::ProcessManager(SupervisionTimings timings, std::shared_ptr<LiveLog> log)
    : state_(std::make_shared<State>(timings, std::move(log))) {}

void ProcessManager::append(LogSource src, std::string text) {
  state_->log->append(src, std::move(text));
}

std::vector<LogEntry> ProcessManager::get_log_since(int64_t since) const {
  return state_->log->since(since);
}

void ProcessManager::clear_log() {
  state_->log->clear();
}

const std::shared_ptr<LiveLog>& ProcessManager::log() const {
  return state_->log;
}

const SupervisionTimings& ProcessManager::timings() const {
  return state_->timings;
}

void ProcessManager::set_tool_listener(ToolListener listener) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->tool_listener = std::move(listener);
}

ToolSlot& ProcessManager::State::tool_locked(const std::string& phone) {
  auto it = tools.find(phone);
  // The slot's address is kept by start_tool and the reader thread after the lock is dropped, so
  // an inserted slot must never be moved or erased.
  if (it == tools.end()) it = tools.try_emplace(phone, phone, log->for_phone(phone)).first;
  return it->second;
}

const ToolSlot* ProcessManager::State::find_tool_locked(const std::string& phone) const {
  auto it = tools.find(phone);
  return it == tools.end() ? nullptr : &it->second;
}

void ProcessManager::State::tell_tool(const ToolSlot& slot, ToolRunChange::Kind kind,
                                      std::unique_lock<std::mutex>& lock) {
  // The snapshot and the listener are copied under the lock, which is then released. The listener
  // can therefore call back into the manager (jobs, for example) without deadlocking. The lock
  // stays unlocked on return.
  ToolRunChange change{kind, slot.run_name, jobs_locked(slot.phone), slot.phone};
  ToolListener listener = tool_listener;
  lock.unlock();
  if (listener) listener(change);
}

// --- the tool slots ----------------------------------------------------------------------------

bool ProcessManager::tool_running(const std::string& phone) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const ToolSlot* slot = state_->find_tool_locked(phone);
  return slot != nullptr && still_running(slot->run.proc);
}

namespace {

Outcome already_running(const std::optional<std::string>& name) {
  return Outcome::refused(name.value_or("a tool") +
                          " is already running \u2014 both tools drive the same phone, so stop it "
                          "first.");
}

}  // namespace

Outcome ProcessManager::start_tool(const std::string& name, const std::string& script_path,
                                   const std::vector<std::string>& args,
                                   const std::string& tavro_dir, const EnvPairs& extra_env,
                                   std::shared_ptr<LineWatcher> watcher, const std::string& phone) {
  State& s = *state_;
  ToolSlot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    slot = &s.tool_locked(phone);
    // This early check avoids the file checks and the run log when the slot is busy. The check is
    // repeated after reopening the lock, since another start may claim the slot in between.
    if (slot->run.busy()) return already_running(slot->run.name);
  }
  if (!path_exists(script_path)) {
    return Outcome::refused("Script not found: " + script_path +
                            ". Add the file to your tavro-phone folder and try again.");
  }
  const std::string python = tools_python_path(tavro_dir);
  if (!path_exists(python)) return Outcome::refused("venv python not found at " + python);

  SpawnOptions options;
  options.argv = {python, "-u", script_path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = tavro_dir;
  options.extra_env = extra_env;
  options.input = SpawnOptions::Input::inherit;
  // Without its run log the run still goes on; its lines then reach only the live log.
  FILE* run_log = open_for_append(run_log_path(tavro_dir, phone));

  uint64_t claim = 0;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (slot->run.busy()) {
      if (run_log != nullptr) std::fclose(run_log);
      return already_running(slot->run.name);
    }
    // The claim number identifies this run. The fields below reset the slot so that nothing of the
    // previous run is reported as this one's.
    claim = slot->run.take(name);
    slot->started_at = now_seconds();
    slot->finished_at.reset();
    slot->stopped_by.reset();
    slot->output = watcher;
    slot->run_id = new_run_id();
    slot->run_name = name;
    slot->log->append(LogSource::app, "$ " + join_blank(options.argv));
    // Told before the reader exists, so the run's start is always heard before its end.
    s.tell_tool(*slot, ToolRunChange::Kind::started, lock);
  }
  std::string failure;
  // On a failed launch, the callback clears the run's name and keeps the reason for the refusal
  // text.
  const auto proc = spawn_claimed(slot->run, s.mutex, options, [&](const std::string& why) {
    slot->run.name.reset();
    failure = why;
  });
  if (!proc) {
    if (run_log != nullptr) std::fclose(run_log);
    std::unique_lock<std::mutex> lock(s.mutex);
    // "ended" is told only while this claim is current, pairing it with the "started" told above.
    if (slot->run.current(claim)) s.tell_tool(*slot, ToolRunChange::Kind::ended, lock);
    return Outcome::refused("Failed to launch: " + failure);
  }
  // The thread holds `state_`, so State and the slot it owns outlive this manager. The thread
  // takes ownership of `run_log` and closes it.
  std::thread(&State::run_tool, state_, proc, slot, name, run_log, std::move(watcher), claim)
      .detach();
  return Outcome::done();
}

void ProcessManager::State::run_tool(const std::shared_ptr<Process>& proc, ToolSlot* slot,
                                     const std::string& name, FILE* run_log,
                                     const std::shared_ptr<LineWatcher>& watcher, uint64_t claim) {
  // pump_lines gives the exit status. Each line goes first to the watcher, then to the run log;
  // the second callback flushes between reads.
  const int status = pump_lines(
      *proc, *slot->log, LogSource::tool,
      [&](const std::string& line) {
        if (watcher) watcher->see(line);
        if (run_log != nullptr) {
          std::fwrite(line.data(), 1, line.size(), run_log);
          std::fputc('\n', run_log);
        }
      },
      [run_log] {
        // Everything read so far reaches the run log before the reader waits on the pipe again:
        // one write for the lines of a read rather than one per line.
        if (run_log != nullptr) std::fflush(run_log);
      });
  // Closed before the lock is taken, so file I/O never runs under the mutex.
  if (run_log != nullptr) std::fclose(run_log);
  std::unique_lock<std::mutex> lock(mutex);
  const bool current = slot->run.current(claim);
  if (current) {
    slot->run.exit = status;
    slot->finished_at = now_seconds();  // before the exit line: the run ended before it was told
  }
  // The exit line is logged even for a stale claim, but only the current claim records its exit
  // and tells the listener.
  slot->log->append(LogSource::app,
                    "[" + name + " exited with code " + std::to_string(status) + "]");
  if (current) tell_tool(*slot, ToolRunChange::Kind::ended, lock);
}

Outcome ProcessManager::stop_tool(StopBy by, const std::string& phone) {
  State& s = *state_;
  std::shared_ptr<Process> proc;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto found = s.tools.find(phone);
    // A slot never made, or one whose process has ended, has nothing to stop.
    if (found == s.tools.end() || !still_running(found->second.run.proc)) {
      return Outcome::noted("nothing running");
    }
    ToolSlot* slot = &found->second;
    proc = slot->run.proc;
    // A running child is always the latest claim's: a start is refused while one runs.
    slot->stopped_by = by;
    slot->log->append(LogSource::app, "[stopping tool\u2026]");
  }
  const std::pair<int, milliseconds> steps[] = {{SIGINT, s.timings.interrupt_wait},
                                                {SIGTERM, s.timings.terminate_wait},
                                                {SIGKILL, s.timings.kill_wait}};
  // Each step signals the group and stops escalating as soon as the process exits. With the
  // defaults, this waits at most 5 + 3 + 3 = 11 s.
  for (const auto& [sig, wait] : steps) {
    kill_group(proc, sig);
    if (proc->wait_for(wait)) break;
  }
  return Outcome::done();
}

// --- the setup slot ----------------------------------------------------------------------------

Outcome ProcessManager::start_setup_fix(const std::string& name, const std::string& shell,
                                        const std::string& cwd, const EnvPairs& env) {
  State& s = *state_;
  uint64_t claim = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // One setup slot serves every phone, so a second setup step is refused whichever phone asks.
    if (s.setup.busy()) {
      return Outcome::refused("A setup step (" + s.setup.name.value_or("") +
                              ") is still running \u2014 let it finish.");
    }
    claim = s.setup.take(name);
    s.log->append(LogSource::setup, "$ " + shell);
  }
  SpawnOptions options;
  options.argv = {"/bin/bash", "-c", shell};
  options.cwd = cwd;
  options.extra_env = env;
  // The child's environment is exactly `env`, with none of ours added.
  options.only_extra_env = true;
  options.input = SpawnOptions::Input::inherit;
  std::string failure;
  const auto proc = spawn_claimed(s.setup, s.mutex, options, [&](const std::string& why) {
    s.setup.name.reset();
    failure = why;
  });
  // The setup slot has no listener, so a failed launch needs only the refusal.
  if (!proc) return Outcome::refused("Failed to launch: " + failure);
  std::thread(&State::run_setup, state_, proc, name, claim).detach();
  return Outcome::done();
}

void ProcessManager::State::run_setup(const std::shared_ptr<Process>& proc, const std::string& name,
                                      uint64_t claim) {
  const int status = pump_lines(*proc, *log, LogSource::setup, nullptr);
  std::lock_guard<std::mutex> lock(mutex);
  // An older setup run's status never overwrites a newer claim's exit.
  if (setup.current(claim)) setup.exit = status;
  log->append(LogSource::app,
              "[setup:" + name + " finished with code " + std::to_string(status) + "]");
}

JobsSnapshot ProcessManager::State::jobs_locked(const std::string& phone) const {
  JobsSnapshot j;
  // The setup fields are filled even when `phone` has no slot yet; the tool fields then keep their
  // defaults.
  j.setup_running = still_running(setup.proc);
  j.setup_name = setup.name;
  j.setup_exit = setup.exit;
  const ToolSlot* tool = find_tool_locked(phone);
  if (tool == nullptr) return j;
  j.tool_running = still_running(tool->run.proc);
  j.tool_name = tool->run.name;
  j.tool_started_at = tool->started_at;
  j.tool_finished_at = tool->finished_at;
  j.tool_exit_code = tool->run.exit;
  j.tool_stopped = tool->stopped_by.has_value();
  j.tool_stopped_by = tool->stopped_by;
  j.tool_output = tool->output;
  j.tool_run_id = tool->run_id;
  return j;
}

JobsSnapshot ProcessManager::jobs(const std::string& phone) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->jobs_locked(phone);
}

void ProcessManager::shutdown() {
  std::vector<std::string> running;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& [phone, slot] : state_->tools) {
      if (still_running(slot.run.proc)) running.push_back(phone);
    }
  }
  // Each stop may wait its full escalation; side by side, the program waits for the slowest
  // only.
  std::vector<std::thread> stops;
  for (const std::string& phone : running) {
    // The threads capture `this`, which stays valid because every one is joined before shutdown
    // returns.
    stops.emplace_back([this, phone] { stop_tool(StopBy::program, phone); });
  }
  for (std::thread& stop : stops) stop.join();
  std::shared_ptr<Process> setup;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    setup = state_->setup.proc;
  }
  // The setup step gets only SIGTERM, and nothing waits for it to exit.
  if (still_running(setup)) kill_group(setup, SIGTERM);
}

}  // namespace tavro
