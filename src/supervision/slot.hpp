// What every supervisor of a child shares: a slot for one child at a time with numbered claims,
// the reader that streams a child's lines into the live log, and small process helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "supervision/live_log.hpp"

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

// Spawns the claimed run of `slot`, whose fields `mutex` guards. On failure `on_failure` runs
// under the lock (the claim is released) and null is returned; on success the child is published.
std::shared_ptr<Process> spawn_claimed(Slot& slot, std::mutex& mutex, const SpawnOptions& options,
                                       const std::function<void(const std::string&)>& on_failure);

// Reads `proc`'s lines until it closes its output: each goes to `see` (no lock held), then to
// `log` under `src`. Returns the exit status. Holds an ActivityHold all the while.
int pump_lines(Process& proc, LiveLog& log, LogSource src,
               const std::function<void(const std::string&)>& see,
               const std::function<void()>& after_read = {});

}  // namespace tavro
