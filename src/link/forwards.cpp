#include "link/forwards.hpp"

#include <signal.h>

#include <thread>

#include "base/rig.hpp"
#include "health/probes.hpp"
#include "platform/activity.hpp"
#include "supervision/slot.hpp"

namespace tavro {

using detail::join_blank;
using detail::still_running;

PortForwards::PortForwards(std::shared_ptr<LiveLog> log, std::function<void()> on_change)
    : log_(std::move(log)),
      on_change_(std::make_shared<const std::function<void()>>(std::move(on_change))) {}

std::optional<bool> PortForwards::own(int port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = procs_.find(port);
  if (it == procs_.end()) return std::nullopt;
  return still_running(it->second);
}

Outcome PortForwards::start(const RigPhone& phone) {
  bool started = false;
  for (const auto& [port, device_port] : forward_ports(phone)) {
    if (own_alive(port)) continue;
    if (port_forwarded(port, phone.several)) {
      // Another program forwards it now: an ended forward of ours there is ours no longer.
      std::lock_guard<std::mutex> lock(mutex_);
      procs_.erase(port);
      continue;
    }
    const std::string p = std::to_string(port);
    std::vector<std::string> args{p, std::to_string(device_port)};
    // With other phones listed, a forward that names none may reach any of them.
    if (phone.several) args.insert(args.end(), {"-u", phone.udid});
    SpawnOptions options;
    options.argv = {program_path("iproxy")};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.output = OutputMode::discard;
    std::shared_ptr<Process> proc;
    try {
      proc = Process::spawn(options);
    } catch (const std::exception& e) {
      if (started && *on_change_) (*on_change_)();
      return Outcome::refused("Couldn't start iproxy " + p + ": " + e.what());
    }
    // A forward's output is discarded, so no reader holds the system activity for it: a thread
    // of its own does, until the forward ends, and then says that it ended. The hold is taken
    // here, before the start is reported.
    std::thread([proc, hold = std::make_unique<ActivityHold>(), changed = on_change_] {
      proc->wait();
      if (*changed) (*changed)();
    }).detach();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      procs_[port] = proc;
      log_->append(LogSource::app, "[iproxy " + join_blank(args) + " started]");
    }
    started = true;
  }
  if (started && *on_change_) (*on_change_)();
  return started ? Outcome::done() : Outcome::noted("iproxy already running");
}

std::vector<int> PortForwards::ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> out;
  for (const auto& [port, proc] : procs_) {
    if (!still_running(proc)) out.push_back(port);
  }
  return out;
}

void PortForwards::shutdown() {
  std::vector<std::shared_ptr<Process>> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [port, proc] : procs_) running.push_back(proc);
  }
  for (const auto& proc : running) {
    if (still_running(proc)) proc->signal_group(SIGTERM);
  }
}

}  // namespace tavro
