// The process manager's shared state, for its own source file. The locking rules are those
// stated at the top of process_manager.hpp.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "supervision/process_manager.hpp"
#include "supervision/slot.hpp"

namespace tavro {

struct ProcessManager::State : std::enable_shared_from_this<State> {
  State(SupervisionTimings t, std::shared_ptr<LiveLog> l) : timings(t), log(std::move(l)) {}

  const SupervisionTimings timings;
  const std::shared_ptr<LiveLog> log;
  mutable std::mutex mutex;

  Slot tool;
  std::optional<double> tool_started_at;
  std::optional<double> tool_finished_at;  // set with tool.exit, by the current run's reader
  std::optional<StopBy> tool_stopped_by;   // the current run was ended through stop_tool
  std::shared_ptr<LineWatcher> tool_output;
  std::optional<std::string> tool_run_id;
  std::string tool_run_name;  // the latest claim's name, kept when a failed start clears the slot's
  ToolListener tool_listener;

  Slot setup;

  // --- *_locked members expect `mutex` held ---
  JobsSnapshot jobs_locked() const;

  // Tells the listener of a change of the tool slot as it stands now (`lock` is released first).
  void tell_tool(ToolRunChange::Kind kind, std::unique_lock<std::mutex>& lock);

  void run_tool(const std::shared_ptr<Process>& proc, const std::string& name, FILE* run_log,
                const std::shared_ptr<LineWatcher>& watcher, uint64_t claim);
  void run_setup(const std::shared_ptr<Process>& proc, const std::string& name, uint64_t claim);
};

}  // namespace tavro
