#include "supervision/process_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/files.hpp"
#include "base/outcome.hpp"
#include "base/rig.hpp"
#include "platform/activity.hpp"
#include "supervision/manager_state.hpp"

namespace tavro {

using namespace detail;

namespace {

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
  j["src"] = wire_text(LOG_SOURCES, src);
  j["text"] = text;
  return j;
}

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

int ProcessManager::State::pump(Process& proc, LogSource src,
                                const std::function<void(const std::string&)>& see,
                                const std::function<void()>& after_read) {
  // A rig left alone must not be throttled while one of its children still works.
  const ActivityHold busy;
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

void ProcessManager::append(LogSource src, std::string text) {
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

Outcome already_running(const std::optional<std::string>& name) {
  return Outcome::refused(name.value_or("a tool") +
                          " is already running \u2014 both tools drive the same phone, so stop it "
                          "first.");
}

}  // namespace

Outcome ProcessManager::start_tool(const std::string& name, const std::string& script_path,
                                   const std::vector<std::string>& args,
                                   const std::string& tavro_dir, const EnvPairs& extra_env,
                                   std::shared_ptr<LineWatcher> watcher) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.tool.busy()) return already_running(s.tool.name);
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
  // Without run.log the run still goes on; its lines then reach only the live log.
  FILE* run_log = open_for_append(join_path(tavro_dir, "run.log"));

  uint64_t claim = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.tool.busy()) {
      if (run_log != nullptr) std::fclose(run_log);
      return already_running(s.tool.name);
    }
    claim = s.tool.take(name);
    s.tool_started_at = now_seconds();
    s.tool_finished_at.reset();
    s.tool_stopped = false;
    s.tool_output = watcher;
    s.append_locked(LogSource::app, "$ " + join_blank(options.argv));
  }
  std::string failure;
  const auto proc = s.spawn_claimed(s.tool, options, [&](const std::string& why) {
    s.tool.name.reset();
    failure = why;
  });
  if (!proc) {
    if (run_log != nullptr) std::fclose(run_log);
    return Outcome::refused("Failed to launch: " + failure);
  }
  std::thread(&State::run_tool, state_, proc, name, run_log, std::move(watcher), claim).detach();
  return Outcome::done();
}

void ProcessManager::State::run_tool(const std::shared_ptr<Process>& proc, const std::string& name,
                                     FILE* run_log, const std::shared_ptr<LineWatcher>& watcher,
                                     uint64_t claim) {
  const int status = pump(
      *proc, LogSource::tool,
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
    if (tool.current(claim)) {
      tool.exit = status;
      tool_finished_at = now_seconds();
    }
    append_locked(LogSource::app, "[" + name + " exited with code " + std::to_string(status) + "]");
  }
  if (run_log != nullptr) std::fclose(run_log);
}

Outcome ProcessManager::stop_tool() {
  State& s = *state_;
  std::shared_ptr<Process> proc;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    proc = s.tool.proc;
    if (!still_running(proc)) return Outcome::noted("nothing running");
    // A running child is always the latest claim's: a start is refused while one runs.
    s.tool_stopped = true;
    s.append_locked(LogSource::app, "[stopping tool\u2026]");
  }
  const std::pair<int, milliseconds> steps[] = {{SIGINT, s.timings.interrupt_wait},
                                                {SIGTERM, s.timings.terminate_wait},
                                                {SIGKILL, s.timings.kill_wait}};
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
    if (s.setup.busy()) {
      return Outcome::refused("A setup step (" + s.setup.name.value_or("") +
                              ") is still running \u2014 let it finish.");
    }
    claim = s.setup.take(name);
    s.append_locked(LogSource::setup, "$ " + shell);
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
  if (!proc) return Outcome::refused("Failed to launch: " + failure);
  std::thread(&State::run_setup, state_, proc, name, claim).detach();
  return Outcome::done();
}

void ProcessManager::State::run_setup(const std::shared_ptr<Process>& proc, const std::string& name,
                                      uint64_t claim) {
  const int status = pump(*proc, LogSource::setup, nullptr);
  std::lock_guard<std::mutex> lock(mutex);
  if (setup.current(claim)) setup.exit = status;
  append_locked(LogSource::app,
                "[setup:" + name + " finished with code " + std::to_string(status) + "]");
}

JobsSnapshot ProcessManager::jobs() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State& s = *state_;
  JobsSnapshot j;
  j.wda_state = s.wda_state;
  j.wda_error = s.wda_error;
  j.wda_error_kind = s.wda_error_kind;
  j.wda_evidence = s.wda_evidence;
  j.wda_watchers = s.wda_watchers;
  j.setup_running = still_running(s.setup.proc);
  j.setup_name = s.setup.name;
  j.setup_exit = s.setup.exit;
  j.tool_running = still_running(s.tool.proc);
  j.tool_name = s.tool.name;
  j.tool_started_at = s.tool_started_at;
  j.tool_finished_at = s.tool_finished_at;
  j.tool_exit_code = s.tool.exit;
  j.tool_stopped = s.tool_stopped;
  j.tool_output = s.tool_output;
  j.wda_launch = s.wda.claim;
  j.wda_ours = s.wda_spawned != 0 && s.wda_spawned == s.wda.claim;
  j.wda_exit = s.wda.exit;
  return j;
}

void ProcessManager::shutdown() {
  if (tool_running()) stop_tool();
  std::vector<std::shared_ptr<Process>> others;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& [port, proc] : state_->iproxy_procs) others.push_back(proc);
    others.push_back(state_->setup.proc);
    others.push_back(state_->wda.proc);
  }
  for (const auto& proc : others) {
    if (still_running(proc)) kill_group(proc, SIGTERM);
  }
}

}  // namespace tavro
