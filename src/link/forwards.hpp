// PortForwards: the `iproxy` processes that bring one phone's WebDriverAgent port and its
// stream port to this Mac, each at the local port the phone was given. A forward started by
// anyone counts (the process listing finds it); the ones this program started are remembered by
// local port, so their end is seen without a listing and shutdown ends them (and only them).
// While several phones are listed, each forward names its phone (`-u UDID`) and another
// program's forward counts only on its exact local port.
//
// Locking: `mutex_` guards the map of our forwards and is held only for short steps, never
// across a listing, a spawn or the change callback, which is called with no lock held whenever a
// forward of ours starts or ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/outcome.hpp"
#include "base/rig.hpp"
#include "platform/process.hpp"
#include "supervision/live_log.hpp"

namespace tavro {

class PortForwards {
 public:
  PortForwards(std::shared_ptr<LiveLog> log, std::function<void()> on_change);
  PortForwards(const PortForwards&) = delete;
  PortForwards& operator=(const PortForwards&) = delete;

  // Starts a forward for each of the phone's ports that nobody forwards.
  Outcome start(const RigPhone& phone);
  // Whether our newest forward for the local `port` runs (no process listing needed); nothing when
  // none of ours is known there.
  std::optional<bool> own(int port) const;
  bool own_alive(int port) const { return own(port).value_or(false); }
  // The local ports whose newest forward of ours has ended. A port that another program forwards
  // when start() next runs is no longer ours and leaves this list.
  std::vector<int> ended() const;
  // SIGTERM to every forward of ours still running, without waiting.
  void shutdown();

 private:
  const std::shared_ptr<LiveLog> log_;
  // Shared with the thread that waits on each forward, which may outlive this object at exit.
  const std::shared_ptr<const std::function<void()>> on_change_;
  mutable std::mutex mutex_;
  std::map<int, std::shared_ptr<Process>> procs_;
};

}  // namespace tavro
