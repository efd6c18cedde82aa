// The process manager's shared state, for its two source files only: process_manager.cpp (the
// live log, the tool and setup slots) and phone_link.cpp (port forwards and the WebDriverAgent
// launch). The locking rules are those stated at the top of process_manager.hpp.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "supervision/process_manager.hpp"

namespace tavro {

namespace detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline std::string join_blank(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Signals the child's whole group; a group that is gone is no error.
inline void kill_group(const std::shared_ptr<Process>& proc, int sig) {
  if (proc) proc->signal_group(sig);
}

inline bool still_running(const std::shared_ptr<Process>& proc) {
  return proc && !proc->poll();
}

}  // namespace detail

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

  bool busy() const { return launching || detail::still_running(proc); }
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
  std::optional<double> tool_finished_at;  // set with tool.exit, by the current run's reader
  bool tool_stopped = false;               // the current run was ended through stop_tool
  std::shared_ptr<LineWatcher> tool_output;

  Slot setup;

  Slot wda;  // its claim is also moved on by stop_wda, which retires the running launch
  WdaState wda_state = WdaState::stopped;
  std::optional<std::string> wda_error;
  std::optional<WdaFailure> wda_error_kind;
  // The current launch's first output line that says what went wrong, shown beside its failure.
  std::optional<std::string> wda_evidence;
  int wda_watchers = 0;
  uint64_t wda_spawned = 0;  // the claim whose launch was spawned; stop_wda moves wda.claim past it

  // The forwards this manager started, by port; the newest one per port.
  std::map<int, std::shared_ptr<Process>> iproxy_procs;

  // --- all *_locked members expect `mutex` held ---
  void append_locked(LogSource src, std::string text) {
    if (log.size() >= LOG_LIMIT) log.pop_front();
    log.push_back(LogEntry{++log_index, now_seconds(), src, std::move(text)});
  }
  void set_wda_locked(WdaState state, std::optional<std::string> error,
                      std::optional<WdaFailure> kind) {
    wda_state = state;
    wda_error = std::move(error);
    wda_error_kind = kind;
  }

  void append(LogSource src, std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    append_locked(src, std::move(text));
  }

  // Spawns the claimed run of `slot`. On failure `on_failure` runs under the lock (the claim is
  // released) and the system's text is returned; on success the child is published.
  std::shared_ptr<Process> spawn_claimed(Slot& slot, const SpawnOptions& options,
                                         const std::function<void(const std::string&)>& on_failure);
  // Reads `proc`'s lines until it closes its output: each goes to `see` (no lock held), then to
  // the live log under `src`. Returns the exit status. Holds an ActivityHold all the while.
  int pump(Process& proc, LogSource src, const std::function<void(const std::string&)>& see,
           const std::function<void()>& after_read = {});

  void run_tool(const std::shared_ptr<Process>& proc, const std::string& name, FILE* run_log,
                const std::shared_ptr<LineWatcher>& watcher, uint64_t claim);
  void run_setup(const std::shared_ptr<Process>& proc, const std::string& name, uint64_t claim);
  void run_wda(const std::shared_ptr<Process>& proc, uint64_t claim);
  void watch_wda(const std::shared_ptr<Process>& proc, uint64_t claim);
};

}  // namespace tavro
