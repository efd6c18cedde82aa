#include "supervision/process_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "base/files.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "health/status.hpp"
#include "supervision/output_patterns.hpp"

namespace tavro {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string join_blank(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Signals the child's whole group; a group that is gone is no error.
void kill_group(const std::shared_ptr<Process>& proc, int sig) {
  if (proc) proc->signal_group(sig);
}

bool still_running(const std::shared_ptr<Process>& proc) {
  return proc && !proc->poll();
}

// A file opened for appending that no child inherits; null when it cannot be opened.
FILE* open_for_append(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

Json LogEntry::to_json() const {
  Json j = Json::object();
  j["i"] = i;
  j["t"] = t;
  j["src"] = src;
  j["text"] = text;
  return j;
}

// One place for one child at a time: the tool, the setup step or the WebDriverAgent launch.
// A start claims the slot (the check and the claim are one locked step), spawns outside the
// lock, then publishes the child or releases the claim. Every claim is numbered; the threads of
// a run hold its number and change the slot only while it is still the latest.
struct Slot {
  std::shared_ptr<Process> proc;
  std::optional<std::string> name;
  std::optional<int> exit;  // the current run's exit status, once it ended
  bool launching = false;   // claimed, child not spawned yet
  uint64_t claim = 0;

  bool busy() const { return launching || still_running(proc); }
  bool current(uint64_t c) const { return c == claim; }
  uint64_t take(const std::string& run_name) {
    launching = true;
    name = run_name;
    exit.reset();
    return ++claim;
  }
};

struct ProcessManager::State : std::enable_shared_from_this<State> {
  explicit State(SupervisionTimings t) : timings(t) {}

  const SupervisionTimings timings;
  mutable std::mutex mutex;

  std::deque<LogEntry> log;
  int64_t log_index = 0;

  Slot tool;
  std::optional<double> tool_started_at;
  std::shared_ptr<LineWatcher> tool_output;

  Slot setup;

  Slot wda;  // its claim is also moved on by stop_wda, which retires the running launch
  std::string wda_state = "stopped";
  std::optional<std::string> wda_error;
  std::optional<std::string> wda_error_kind;

  std::vector<std::shared_ptr<Process>> iproxy_procs;

  // --- all *_locked members expect `mutex` held ---
  void append_locked(std::string_view src, std::string text) {
    if (log.size() >= LOG_LIMIT) log.pop_front();
    log.push_back(LogEntry{++log_index, now_seconds(), std::string(src), std::move(text)});
  }
  void set_wda_locked(std::string state, std::optional<std::string> error,
                      std::optional<std::string> kind) {
    wda_state = std::move(state);
    wda_error = std::move(error);
    wda_error_kind = std::move(kind);
  }

  void append(std::string_view src, std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    append_locked(src, std::move(text));
  }

  // Spawns the claimed run of `slot`. On failure `on_failure` runs under the lock (the claim is
  // released) and the system's text is returned; on success the child is published.
  std::shared_ptr<Process> spawn_claimed(Slot& slot, const SpawnOptions& options,
                                         const std::function<void(const std::string&)>& on_failure);
  // Reads `proc`'s lines until it closes its output: each goes to `see` (no lock held), then to
  // the live log under `src`. Returns the exit status.
  int pump(Process& proc, std::string_view src, const std::function<void(const std::string&)>& see,
           const std::function<void()>& after_read = {});

  void run_tool(const std::shared_ptr<Process>& proc, const std::string& name, FILE* run_log,
                const std::shared_ptr<LineWatcher>& watcher, uint64_t claim);
  void run_setup(const std::shared_ptr<Process>& proc, const std::string& name, uint64_t claim);
  void run_wda(const std::shared_ptr<Process>& proc, uint64_t claim);
  void watch_wda(const std::shared_ptr<Process>& proc, uint64_t claim);
};

std::shared_ptr<Process> ProcessManager::State::spawn_claimed(
    Slot& slot, const SpawnOptions& options,
    const std::function<void(const std::string&)>& on_failure) {
  std::shared_ptr<Process> proc;
  try {
    proc = Process::spawn(options);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(mutex);
    slot.launching = false;
    on_failure(e.what());
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex);
  slot.proc = proc;
  slot.launching = false;
  return proc;
}

int ProcessManager::State::pump(Process& proc, std::string_view src,
                                const std::function<void(const std::string&)>& see,
                                const std::function<void()>& after_read) {
  read_lines(
      proc,
      [&](std::string&& line) {
        if (see) see(line);
        append(src, std::move(line));
      },
      after_read);
  return proc.wait();
}

// --- the live log ----------------------------------------------------------------------------

ProcessManager::ProcessManager(SupervisionTimings timings)
    : state_(std::make_shared<State>(timings)) {}

void ProcessManager::append(std::string_view src, std::string text) {
  state_->append(src, std::move(text));
}

std::vector<LogEntry> ProcessManager::get_log_since(int64_t since) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto& log = state_->log;
  std::vector<LogEntry> out;
  if (log.empty() || since >= log.back().i) return out;
  // Indices in the ring are consecutive, so the first wanted entry is found by arithmetic.
  const int64_t first = std::max(since + 1, log.front().i);
  out.assign(log.begin() + (first - log.front().i), log.end());
  return out;
}

void ProcessManager::clear_log() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->log.clear();
}

// --- the tool slot -----------------------------------------------------------------------------

bool ProcessManager::tool_running() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return still_running(state_->tool.proc);
}

namespace {

Json already_running(const std::optional<std::string>& name) {
  return error_result(name.value_or("a tool") +
                      " is already running \u2014 both tools drive the same phone, so stop it "
                      "first.");
}

}  // namespace

Json ProcessManager::start_tool(const std::string& name, const std::string& script_path,
                                const std::vector<std::string>& args, const std::string& tavro_dir,
                                const EnvPairs& extra_env, std::shared_ptr<LineWatcher> watcher) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.tool.busy()) return already_running(s.tool.name);
  }
  if (!path_exists(script_path)) {
    return error_result("Script not found: " + script_path +
                        ". Add the file to your tavro-phone folder and try again.");
  }
  const std::string python = tavro_dir + "/venv/bin/python";
  if (!path_exists(python)) return error_result("venv python not found at " + python);

  SpawnOptions options;
  options.argv = {python, "-u", script_path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = tavro_dir;
  options.extra_env = extra_env;
  options.input = SpawnOptions::Input::inherit;
  // Without run.log the run still goes on; its lines then reach only the live log.
  FILE* run_log = open_for_append(tavro_dir + "/run.log");

  uint64_t claim = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.tool.busy()) {
      if (run_log != nullptr) std::fclose(run_log);
      return already_running(s.tool.name);
    }
    claim = s.tool.take(name);
    s.tool_started_at = now_seconds();
    s.tool_output = watcher;
    s.append_locked("app", "$ " + join_blank(options.argv));
  }
  std::string failure;
  const auto proc = s.spawn_claimed(s.tool, options, [&](const std::string& why) {
    s.tool.name.reset();
    failure = why;
  });
  if (!proc) {
    if (run_log != nullptr) std::fclose(run_log);
    return error_result("Failed to launch: " + failure);
  }
  std::thread(&State::run_tool, state_, proc, name, run_log, std::move(watcher), claim).detach();
  return ok_result();
}

void ProcessManager::State::run_tool(const std::shared_ptr<Process>& proc, const std::string& name,
                                     FILE* run_log, const std::shared_ptr<LineWatcher>& watcher,
                                     uint64_t claim) {
  const int status = pump(
      *proc, "tool",
      [&](const std::string& line) {
        if (watcher) watcher->see(line);
        if (run_log != nullptr) {
          std::fwrite(line.data(), 1, line.size(), run_log);
          std::fputc('\n', run_log);
        }
      },
      [run_log] {
        // Everything read so far reaches run.log before the reader waits on the pipe again: one
        // write for the lines of a read rather than one per line.
        if (run_log != nullptr) std::fflush(run_log);
      });
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (tool.current(claim)) tool.exit = status;
    append_locked("app", "[" + name + " exited with code " + std::to_string(status) + "]");
  }
  if (run_log != nullptr) std::fclose(run_log);
}

Json ProcessManager::stop_tool() {
  State& s = *state_;
  std::shared_ptr<Process> proc;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    proc = s.tool.proc;
    if (!still_running(proc)) return ok_note("nothing running");
    s.append_locked("app", "[stopping tool\u2026]");
  }
  const std::pair<int, milliseconds> steps[] = {{SIGINT, s.timings.interrupt_wait},
                                                {SIGTERM, s.timings.terminate_wait},
                                                {SIGKILL, s.timings.kill_wait}};
  for (const auto& [sig, wait] : steps) {
    kill_group(proc, sig);
    if (proc->wait_for(wait)) break;
  }
  return ok_result();
}

// --- the setup slot ----------------------------------------------------------------------------

bool ProcessManager::setup_running() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return still_running(state_->setup.proc);
}

Json ProcessManager::start_setup_fix(const std::string& name, const std::string& shell,
                                     const std::string& cwd, const EnvPairs& env) {
  State& s = *state_;
  uint64_t claim = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.setup.busy()) {
      return error_result("A setup step (" + s.setup.name.value_or("") +
                          ") is still running \u2014 let it finish.");
    }
    claim = s.setup.take(name);
    s.append_locked("setup", "$ " + shell);
  }
  SpawnOptions options;
  options.argv = {"/bin/bash", "-c", shell};
  options.cwd = cwd;
  options.extra_env = env;
  options.only_extra_env = true;
  options.input = SpawnOptions::Input::inherit;
  std::string failure;
  const auto proc = s.spawn_claimed(s.setup, options, [&](const std::string& why) {
    s.setup.name.reset();
    failure = why;
  });
  if (!proc) return error_result("Failed to launch: " + failure);
  std::thread(&State::run_setup, state_, proc, name, claim).detach();
  return ok_result();
}

void ProcessManager::State::run_setup(const std::shared_ptr<Process>& proc,
                                      const std::string& name, uint64_t claim) {
  const int status = pump(*proc, "setup", nullptr);
  std::lock_guard<std::mutex> lock(mutex);
  if (setup.current(claim)) setup.exit = status;
  append_locked("app", "[setup:" + name + " finished with code " + std::to_string(status) + "]");
}

// --- the phone link ----------------------------------------------------------------------------

Json ProcessManager::start_iproxy() {
  bool started = false;
  for (int port : IPROXY_PORTS) {
    if (port_forwarded(port)) continue;
    const std::string p = std::to_string(port);
    SpawnOptions options;
    options.argv = {program_path("iproxy"), p, p};
    options.output = OutputMode::discard;
    std::shared_ptr<Process> proc;
    try {
      proc = Process::spawn(options);
    } catch (const std::exception& e) {
      return error_result("Couldn't start iproxy " + p + ": " + e.what());
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->iproxy_procs.push_back(proc);
    state_->append_locked("app", "[iproxy " + p + " " + p + " started]");
    started = true;
  }
  return started ? ok_result() : ok_note("iproxy already running");
}

Json ProcessManager::start_wda(const std::string& wda_dir, const std::string& udid) {
  State& s = *state_;
  const Json busy = error_result("WebDriverAgent build is already running.");
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.wda.busy()) return busy;
  }
  if (wda_responding()) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.wda_state = "ready";
    return ok_note("WDA already responding");
  }
  const std::string project = wda_dir + "/WebDriverAgent.xcodeproj";
  if (!path_exists(project)) return error_result("WebDriverAgent project not found at " + project);

  SpawnOptions options;
  options.argv = {program_path("xcodebuild"), "-project",     project,      "-scheme",
                  "WebDriverAgentRunner",      "-destination", "id=" + udid, "-derivedDataPath",
                  wda_dir + "/DerivedData",    "test"};
  options.cwd = wda_dir;
  options.input = SpawnOptions::Input::inherit;
  uint64_t claim = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.wda.busy()) return busy;
    claim = s.wda.take("xcodebuild");
    s.set_wda_locked("starting", std::nullopt, std::nullopt);
    s.append_locked("wda", "$ " + join_blank(options.argv));
  }
  std::string failure;
  const auto proc = s.spawn_claimed(s.wda, options, [&](const std::string& why) {
    failure = "Couldn't run xcodebuild: " + why;
    s.set_wda_locked("failed", failure, "generic");
  });
  if (!proc) return error_result(failure);
  std::thread(&State::run_wda, state_, proc, claim).detach();
  std::thread(&State::watch_wda, state_, proc, claim).detach();
  return ok_result();
}

void ProcessManager::State::run_wda(const std::shared_ptr<Process>& proc, uint64_t claim) {
  pump(*proc, "wda", [&](const std::string& line) {
    const auto kind = classify_wda_line(line);
    if (!kind) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (wda.current(claim) && !wda_error_kind) {
      set_wda_locked("failed", *kind == "no_device" ? NO_DEVICE_HELP : SIGNING_HELP, *kind);
    }
  });
}

void ProcessManager::State::watch_wda(const std::shared_ptr<Process>& proc, uint64_t claim) {
  // True while this launch is the current one, has not been stopped and has not failed.
  const auto live_locked = [&] { return wda.current(claim) && wda_state != "failed"; };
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
        set_wda_locked("failed",
                       "xcodebuild exited (code " + std::to_string(*status) +
                           ") before WDA came up \u2014 check the Logs view.",
                       "generic");
      }
      return;
    }
    if (wda_responding()) {
      std::lock_guard<std::mutex> lock(mutex);
      if (live_locked()) {
        wda_state = "ready";
        append_locked("app", "[WebDriverAgent is up on port 8100]");
      }
      return;
    }
    std::this_thread::sleep_for(timings.watcher_pause);
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (!wda.current(claim)) return;
  wda_state = "failed";
  if (!wda_error_kind) {
    wda_error =
        "WDA didn't respond within 3 minutes. Check the build output in Logs; if it mentions "
        "signing, re-sign in Xcode.";
    wda_error_kind = "generic";
  }
}

Json ProcessManager::stop_wda() {
  State& s = *state_;
  std::shared_ptr<Process> proc;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.wda.claim;  // the running launch's reader and watcher now leave the state alone
    proc = s.wda.proc;
  }
  if (still_running(proc)) {
    kill_group(proc, SIGTERM);
    if (!proc->wait_for(s.timings.wda_stop_wait)) kill_group(proc, SIGKILL);
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  s.set_wda_locked("stopped", std::nullopt, std::nullopt);
  return ok_result();
}

void ProcessManager::reconcile_wda_state(bool responding) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::string& state = state_->wda_state;
  if (responding && (state == "stopped" || state == "failed")) state = "ready";
  if (!responding && state == "ready") state = "stopped";
}

JobsSnapshot ProcessManager::jobs() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State& s = *state_;
  JobsSnapshot j;
  j.wda_state = s.wda_state;
  j.wda_error = s.wda_error;
  j.wda_error_kind = s.wda_error_kind;
  j.setup_running = still_running(s.setup.proc);
  j.setup_name = s.setup.name;
  j.setup_exit = s.setup.exit;
  j.tool_running = still_running(s.tool.proc);
  j.tool_name = s.tool.name;
  j.tool_started_at = s.tool_started_at;
  j.tool_exit_code = s.tool.exit;
  j.tool_output = s.tool_output;
  return j;
}

void ProcessManager::shutdown() {
  if (tool_running()) stop_tool();
  std::vector<std::shared_ptr<Process>> others;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    others = state_->iproxy_procs;
    others.push_back(state_->setup.proc);
    others.push_back(state_->wda.proc);
  }
  for (const auto& proc : others) {
    if (still_running(proc)) kill_group(proc, SIGTERM);
  }
}

}  // namespace tavro
