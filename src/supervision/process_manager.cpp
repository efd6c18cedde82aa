#include "supervision/process_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/files.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "platform/http_client.hpp"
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

struct ProcessManager::State : std::enable_shared_from_this<State> {
  explicit State(SupervisionTimings t) : timings(t) {}

  const SupervisionTimings timings;
  mutable std::mutex mutex;

  std::deque<LogEntry> log;
  int64_t log_index = 0;

  std::shared_ptr<Process> tool_proc;
  std::optional<std::string> tool_name;
  std::optional<double> tool_started_at;
  std::optional<int> tool_exit_code;
  int64_t ads_found = 0;
  std::optional<std::string> tavro_code;
  bool tool_launching = false;
  uint64_t tool_claim = 0;

  std::shared_ptr<Process> setup_proc;
  std::optional<std::string> setup_name;
  std::optional<int> setup_exit;
  bool setup_launching = false;
  uint64_t setup_claim = 0;

  std::shared_ptr<Process> wda_proc;
  std::string wda_state = "stopped";
  std::optional<std::string> wda_error;
  std::optional<std::string> wda_error_kind;
  bool wda_launching = false;
  uint64_t wda_claim = 0;  // also moved on by stop_wda, which retires the running launch

  std::vector<std::shared_ptr<Process>> iproxy_procs;

  // --- all *_locked members expect `mutex` held ---
  void append_locked(std::string_view src, std::string text) {
    if (log.size() >= LOG_LIMIT) log.pop_front();
    log.push_back(LogEntry{++log_index, now_seconds(), std::string(src), std::move(text)});
  }
  bool tool_busy_locked() const { return tool_launching || still_running(tool_proc); }
  bool setup_busy_locked() const { return setup_launching || still_running(setup_proc); }
  bool wda_busy_locked() const { return wda_launching || still_running(wda_proc); }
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

  void pump_tool(const std::shared_ptr<Process>& proc, const std::string& name, FILE* run_log,
                 uint64_t claim);
  void pump_setup(const std::shared_ptr<Process>& proc, const std::string& name, uint64_t claim);
  void pump_wda(const std::shared_ptr<Process>& proc, uint64_t claim);
  void watch_wda(const std::shared_ptr<Process>& proc, uint64_t claim);
};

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
  std::shared_ptr<Process> proc;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    proc = state_->tool_proc;
  }
  return still_running(proc);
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
                                const EnvMap& extra_env) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.tool_busy_locked()) return already_running(s.tool_name);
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
  options.extra_env = extra_env.items();
  options.input = SpawnOptions::Input::inherit;
  // Without run.log the run still goes on; its lines then reach only the live log.
  FILE* run_log = open_for_append(tavro_dir + "/run.log");

  uint64_t claim = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.tool_busy_locked()) {
      if (run_log != nullptr) std::fclose(run_log);
      return already_running(s.tool_name);
    }
    s.tool_launching = true;
    claim = ++s.tool_claim;
    s.tool_name = name;
    s.tool_started_at = now_seconds();
    s.tool_exit_code.reset();
    s.ads_found = 0;
    s.tavro_code.reset();
    s.append_locked("app", "$ " + join_blank(options.argv));
  }
  std::shared_ptr<Process> proc;
  try {
    proc = Process::spawn(options);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.tool_name.reset();
    s.tool_launching = false;
    if (run_log != nullptr) std::fclose(run_log);
    return error_result(std::string("Failed to launch: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.tool_proc = proc;
    s.tool_launching = false;
  }
  std::thread(&State::pump_tool, state_, proc, name, run_log, claim).detach();
  return ok_result();
}

void ProcessManager::State::pump_tool(const std::shared_ptr<Process>& proc, const std::string& name,
                                      FILE* run_log, uint64_t claim) {
  const bool count_ads = name == "ad_finder";
  const bool look_for_code = name == "code_grabber";
  bool code_seen = false;
  read_lines(
      *proc,
      [&](std::string&& line) {
        // Match before taking the lock, so the lock is held only for the bookkeeping.
        const bool ad = count_ads && is_found_ad_line(line);
        std::optional<std::string> code;
        if (look_for_code && !code_seen) code = find_code(line);
        if (run_log != nullptr) {
          std::fwrite(line.data(), 1, line.size(), run_log);
          std::fputc('\n', run_log);
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (claim == tool_claim) {
          if (ad) ++ads_found;
          if (code && !tavro_code) tavro_code = std::move(code);
          code_seen = tavro_code.has_value();
        }
        append_locked("tool", std::move(line));
      },
      [run_log] {
        // Everything read so far reaches run.log before the reader waits on the pipe again: one
        // write for the lines of a read rather than one per line.
        if (run_log != nullptr) std::fflush(run_log);
      });
  const int status = proc->wait();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (claim == tool_claim) tool_exit_code = status;
    append_locked("app", "[" + name + " exited with code " + std::to_string(status) + "]");
  }
  if (run_log != nullptr) std::fclose(run_log);
}

Json ProcessManager::stop_tool() {
  State& s = *state_;
  std::shared_ptr<Process> proc;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    proc = s.tool_proc;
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
  std::shared_ptr<Process> proc;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    proc = state_->setup_proc;
  }
  return still_running(proc);
}

Json ProcessManager::start_setup_fix(const std::string& name, const std::string& shell,
                                     const std::string& cwd,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  State& s = *state_;
  uint64_t claim = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.setup_busy_locked()) {
      return error_result("A setup step (" + s.setup_name.value_or("") +
                          ") is still running \u2014 let it finish.");
    }
    s.setup_launching = true;
    claim = ++s.setup_claim;
    s.setup_name = name;
    s.setup_exit.reset();
    s.append_locked("setup", "$ " + shell);
  }
  SpawnOptions options;
  options.argv = {"/bin/bash", "-c", shell};
  options.cwd = cwd;
  options.extra_env = env;
  options.only_extra_env = true;
  options.input = SpawnOptions::Input::inherit;
  std::shared_ptr<Process> proc;
  try {
    proc = Process::spawn(options);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.setup_name.reset();
    s.setup_launching = false;
    return error_result(std::string("Failed to launch: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.setup_proc = proc;
    s.setup_launching = false;
  }
  std::thread(&State::pump_setup, state_, proc, name, claim).detach();
  return ok_result();
}

void ProcessManager::State::pump_setup(const std::shared_ptr<Process>& proc,
                                       const std::string& name, uint64_t claim) {
  read_lines(*proc, [&](std::string&& line) { append("setup", std::move(line)); });
  const int status = proc->wait();
  std::lock_guard<std::mutex> lock(mutex);
  if (claim == setup_claim) setup_exit = status;
  append_locked("app", "[setup:" + name + " finished with code " + std::to_string(status) + "]");
}

// --- the phone link ----------------------------------------------------------------------------

bool ProcessManager::port_forwarded(int port) {
  try {
    const auto r =
        run_command({"pgrep", "-f", "iproxy.*" + std::to_string(port)}, milliseconds(2000));
    return r.status == 0;
  } catch (const std::exception&) {
    return false;  // pgrep missing or not startable: no forward we can see
  }
}

bool ProcessManager::wda_responding() {
  try {
    HttpRequest req;
    req.url = WDA_STATUS_URL;
    req.timeout = milliseconds(2000);
    req.connect_timeout = milliseconds(2000);
    return http_request(req).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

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
    if (s.wda_busy_locked()) return busy;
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
    if (s.wda_busy_locked()) return busy;
    s.wda_launching = true;
    claim = ++s.wda_claim;
    s.set_wda_locked("starting", std::nullopt, std::nullopt);
    s.append_locked("wda", "$ " + join_blank(options.argv));
  }
  std::shared_ptr<Process> proc;
  try {
    proc = Process::spawn(options);
  } catch (const std::exception& e) {
    const std::string message = std::string("Couldn't run xcodebuild: ") + e.what();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.set_wda_locked("failed", message, "generic");
    s.wda_launching = false;
    return error_result(message);
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.wda_proc = proc;
    s.wda_launching = false;
  }
  std::thread(&State::pump_wda, state_, proc, claim).detach();
  std::thread(&State::watch_wda, state_, proc, claim).detach();
  return ok_result();
}

void ProcessManager::State::pump_wda(const std::shared_ptr<Process>& proc, uint64_t claim) {
  read_lines(*proc, [&](std::string&& line) {
    const auto kind = classify_wda_line(line);
    std::lock_guard<std::mutex> lock(mutex);
    if (kind && claim == wda_claim && !wda_error_kind) {
      set_wda_locked("failed", *kind == "no_device" ? NO_DEVICE_HELP : SIGNING_HELP, *kind);
    }
    append_locked("wda", std::move(line));
  });
  proc->wait();
}

void ProcessManager::State::watch_wda(const std::shared_ptr<Process>& proc, uint64_t claim) {
  // True while this launch is the current one, has not been stopped and has not failed.
  const auto live = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return claim == wda_claim && wda_state != "failed";
  };
  const auto deadline = Clock::now() + timings.wda_timeout;
  while (Clock::now() < deadline) {
    if (!live()) return;
    if (const auto status = proc->poll(); status && !wda_responding()) {
      std::this_thread::sleep_for(timings.exit_grace);
      std::lock_guard<std::mutex> lock(mutex);
      if (claim == wda_claim && wda_state != "failed") {
        set_wda_locked("failed",
                       "xcodebuild exited (code " + std::to_string(*status) +
                           ") before WDA came up \u2014 check the Logs view.",
                       "generic");
      }
      return;
    }
    if (wda_responding()) {
      std::lock_guard<std::mutex> lock(mutex);
      if (claim == wda_claim && wda_state != "failed") {
        wda_state = "ready";
        append_locked("app", "[WebDriverAgent is up on port 8100]");
      }
      return;
    }
    std::this_thread::sleep_for(timings.watcher_pause);
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (claim != wda_claim) return;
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
    ++s.wda_claim;  // the running launch's reader and watcher now leave the state alone
    proc = s.wda_proc;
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
  j.setup_running = still_running(s.setup_proc);
  j.setup_name = s.setup_name;
  j.setup_exit = s.setup_exit;
  j.tool_running = still_running(s.tool_proc);
  j.tool_name = s.tool_name;
  j.tool_started_at = s.tool_started_at;
  j.tool_exit_code = s.tool_exit_code;
  j.ads_found = s.ads_found;
  j.tavro_code = s.tavro_code;
  return j;
}

void ProcessManager::shutdown() {
  if (tool_running()) stop_tool();
  std::vector<std::shared_ptr<Process>> others;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    others = state_->iproxy_procs;
    others.push_back(state_->setup_proc);
    others.push_back(state_->wda_proc);
  }
  for (const auto& proc : others) {
    if (still_running(proc)) kill_group(proc, SIGTERM);
  }
}

}  // namespace tavro
