// PhoneLink: the one owner of one phone's link — the port forwards, the WebDriverAgent launch
// with its state machine, the keep-alive watch, and what the probes last observed — and the one
// place that answers "is the link up?" for that phone (`LinkState`, derived by derive_link from
// all of it). What it needs of its phone (UDID, this Mac's ports, build folder, whether other
// phones are listed) it reads at each use from the `target` it is handed.
//
// Whatever changes underneath (a launch's state, a forward of ours ending, keep-alive's attempt or
// give-up, a probe's answer) calls `refresh`, which derives the state again; a change of state
// goes through `transition`, the one function that records it and emits `link_changed`. Events
// reach the listener in the order they happened, with no lock of the link's parts held.
//
// Locking: the relay's mutex serialises refreshes and events, and is also how callbacks from
// threads that may outlive this object (a launch's reader, a forward's waiter) find it: the
// destructor detaches the relay, after which they do nothing. It is taken before the parts' own
// locks (through their snapshots) and never while one of them is held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/outcome.hpp"
#include "health/probes.hpp"
#include "link/forwards.hpp"
#include "link/keep_alive.hpp"
#include "link/launch.hpp"
#include "link/link_state.hpp"

namespace tavro {

struct LinkChanged {
  LinkState state = LinkState::down;
  std::optional<LinkReason> reason;
  LinkState was = LinkState::down;
  // For whoever tells the user: the launch's failure in words, with a failed state.
  std::optional<std::string> detail;
};
struct KeepAliveGaveUp {
  GiveUpReason reason = GiveUpReason::no_device;
  std::string detail;
};
using LinkEvent = std::variant<LinkChanged, KeepAliveAttempt, KeepAliveGaveUp>;
using LinkListener = std::function<void(const LinkEvent&)>;

// Everything the dashboard shows of the link, read together.
struct LinkSnapshot {
  LinkView view;
  double since = 0;  // when the link entered its state, seconds since the Unix epoch
  LaunchSnapshot launch;
  KeepAliveSnapshot keep_alive;
  bool wda_forward = false;
  bool stream_forward = false;
  // When the phone's listing last answered (with or without the phone), seconds since the Unix
  // epoch; nothing before the first.
  std::optional<double> last_listed;
};

class PhoneLink {
 public:
  PhoneLink(SupervisionTimings timings, std::shared_ptr<LiveLog> log,
            std::function<WdaTarget()> target, LinkListener listener,
            KeepAliveTimings keep_alive = {});
  ~PhoneLink();
  PhoneLink(const PhoneLink&) = delete;
  PhoneLink& operator=(const PhoneLink&) = delete;

  // The user's actions. start() is forwards, then the launch, and starts nothing when the
  // phone's listing answers without it.
  Outcome start();
  Outcome start_forwards();
  Outcome start_wda();
  Outcome stop_wda();
  // The launch at a checkout and UDID of the caller's (re-signing starts it at the stored
  // settings too), on this link's ports.
  Outcome start_wda_at(const std::string& wda_dir, const std::string& udid);
  // The phone as the link reaches it now.
  RigPhone phone() const { return target_(); }
  void set_keep_alive(bool on);

  // The status probes' answers: the launch's state is reconciled with them (ready when
  // WebDriverAgent answers, stopped when a ready one no longer does) and they are remembered.
  void observe(const PhoneHealth& health);
  LinkSnapshot snapshot() const;

  // Ends keep-alive's thread and waits for it: nothing is started again.
  void stop_watch();
  // stop_watch(), then SIGTERM to the launch and the forwards this program started.
  void shutdown();

 private:
  struct Relay;
  // A callback for the parts: refreshes the link while it exists.
  static std::function<void()> refresher(const std::shared_ptr<Relay>& relay);
  void refresh_locked();
  void transition_locked(const LinkView& next, const LaunchSnapshot& launch);
  void tell_locked(const KeepAliveNews& news);
  // WebDriverAgent's answer at a look, with the launch it was seen with.
  void remember_answer_locked(bool answering, const LaunchSnapshot& launch);
  LinkFacts facts_locked(const LaunchSnapshot& launch, const KeepAliveSnapshot& keep_alive) const;
  bool forwarded_locked(int port, bool observed) const;
  // Whether the phone's WebDriverAgent port is forwarded, by our forward or the last listing.
  bool wda_forward_locked() const;

  const std::shared_ptr<Relay> relay_;
  const std::function<WdaTarget()> target_;
  const LinkListener listener_;
  // --- guarded by the relay's mutex ---
  LinkView view_;
  double since_ = 0;
  std::optional<bool> answer_;  // WebDriverAgent's answer at the last look
  uint64_t answer_launch_ = 0;  // the launch and state it was seen with: a later change of
  WdaState answer_state_ = WdaState::stopped;  // either makes it out of date
  bool observed_wda_forward_ = false;
  bool observed_stream_forward_ = false;
  Listing listing_ = Listing::unknown;
  std::optional<double> last_listed_;
  // --- the parts, each with its own lock ---
  WdaLaunch launch_;
  PortForwards forwards_;
  KeepAlive keep_alive_;  // last: its thread starts once the others are built
};

}  // namespace tavro
