// KeepAlive: keeps the phone link up once the user has brought it up. While switched on it
// watches what the phone link started — the port forwards of ours and the WebDriverAgent
// launch — and starts again what went down: a forward that ended, a launch whose xcodebuild
// exited, one that never came up, and one that answered and then fell silent for a while.
//
// Attempts of one part (the launch, the forwards) back off: the first waits `first_wait` after
// the fault is seen, each further one twice as long as the one before, up to `longest_wait`;
// once the part has been healthy for `reset_after` the count starts again. A failure that
// waiting does not fix (no phone, a signing failure, a missing program or project) ends the
// attempts of that part with its reason, until the user starts it again or switches the watch
// off and on.
//
// The user's Stop of WebDriverAgent ends the watch of the launch until the next Start: the
// watch only follows a launch the program spawned that nobody has stopped since.
//
// Threads and locks: one thread, woken by a condition variable (the switch, shutdown) or after
// `poll`, does all watching and every attempt; switched off, its looks end at once. `mutex_` guards
// the watch's state and is held only for short steps, never across a probe, a call into the
// launch or the forwards, or the news callback. `action_mutex_` makes an attempt one step with
// respect to the user's Start and Stop: it is held across the attempt's stop and start of the
// launch, so a Stop pressed meanwhile comes after the attempt and wins. Order: action_mutex_, then
// mutex_. shutdown() ends the thread and waits for it, so it never outlives the launch and forwards
// it is handed.
//
// Every attempt and every give-up is told to the news callback as it happens, and so is each
// look's answer from WebDriverAgent (with no lock held), so the phone link hears them at once.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/outcome.hpp"
#include "base/rig.hpp"
#include "base/wire.hpp"
#include "link/forwards.hpp"
#include "link/launch.hpp"
#include "platform/activity.hpp"

namespace tavro {

// Why the watch stopped trying: the page shows the remedy for each.
enum class GiveUpReason { no_device, signing, missing_program, missing_project };
inline constexpr std::array<WireName<GiveUpReason>, 4> GIVE_UP_REASONS{{
    {GiveUpReason::no_device, "no_device"},
    {GiveUpReason::signing, "signing"},
    {GiveUpReason::missing_program, "missing_program"},
    {GiveUpReason::missing_project, "missing_project"},
}};

// What went down before an attempt.
enum class RestartCause { wda_silent, wda_not_up, xcodebuild_exited, forward_ended };
inline constexpr std::array<WireName<RestartCause>, 4> RESTART_CAUSES{{
    {RestartCause::wda_silent, "wda_silent"},
    {RestartCause::wda_not_up, "wda_not_up"},
    {RestartCause::xcodebuild_exited, "xcodebuild_exited"},
    {RestartCause::forward_ended, "forward_ended"},
}};

// The watch's waits. The defaults are the product's; tests pass short ones.
struct KeepAliveTimings {
  std::chrono::milliseconds poll{1000};  // between looks at the link
  std::chrono::milliseconds silence_limit{
      15000};                                  // a ready WebDriverAgent silent this long is down
  std::chrono::milliseconds first_wait{5000};  // fault seen → first attempt; doubles after
  std::chrono::milliseconds longest_wait{300000};  // the longest wait between attempts
  std::chrono::milliseconds reset_after{600000};   // healthy this long: attempts count from 1
};

// The phone the watch keeps linked, where WebDriverAgent is launched: the stored settings and
// list of phones at the time of the attempt.
using WdaTarget = RigPhone;

// One attempt, as recorded.
struct KeepAliveAttempt {
  RestartCause cause = RestartCause::wda_silent;
  int number = 1;                      // within the part's current run of attempts
  std::chrono::milliseconds waited{};  // from the fault being seen to the attempt
  std::chrono::milliseconds wait{};    // the wait the back-off asked for
  std::chrono::milliseconds next_wait{};
  double at = 0;  // seconds since the Unix epoch
};

// What the watch tells as it happens: an attempt, a give-up, or what a look saw of WebDriverAgent.
struct KeepAliveNews {
  std::optional<KeepAliveAttempt> attempt;
  std::optional<GiveUpReason> gave_up;
  std::string detail;             // with gave_up: what the user does about it
  std::optional<bool> answering;  // a look asked WebDriverAgent: did it answer?
};
using KeepAliveListener = std::function<void(const KeepAliveNews&)>;

struct KeepAliveSnapshot {
  bool on = false;
  // A part's fault was seen and its next attempt waits for the back-off.
  bool waiting = false;
  int attempts_today = 0;
  std::optional<double> last_restart;  // seconds since the Unix epoch
  std::optional<RestartCause> last_cause;
  std::optional<GiveUpReason> given_up;  // the launch's reason first, else the forwards'
  std::optional<std::string> given_up_detail;
  std::deque<KeepAliveAttempt> attempts;  // the latest ones, oldest first
  // Where each part's back-off stands: its attempts since it was last healthy long enough.
  int launch_attempts = 0;
  int forward_attempts = 0;
  uint64_t passes = 0;  // looks at the link so far, whether switched on or not
};

class KeepAlive {
 public:
  KeepAlive(WdaLaunch& launch, PortForwards& forwards, std::shared_ptr<LiveLog> log,
            std::function<WdaTarget()> target, KeepAliveListener listener,
            KeepAliveTimings timings = {});
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Switching on starts a fresh watch: earlier give-ups and back-off are forgotten.
  void set_enabled(bool on);
  // The user's Start and Stop of WebDriverAgent (at the stored target), in turn with attempts.
  Outcome start_wda();
  Outcome stop_wda();

  KeepAliveSnapshot snapshot() const;
  // Where WebDriverAgent is launched now: the stored settings.
  WdaTarget target() const { return target_(); }

  // Ends the thread and waits for it (and for an attempt under way). Safe to call twice.
  void shutdown();

 private:
  struct Part {
    int attempts = 0;  // since the last reset
    std::optional<std::chrono::steady_clock::time_point> fault_since;
    std::optional<std::chrono::steady_clock::time_point> healthy_since;
    std::optional<GiveUpReason> given_up;
    std::string detail;
  };
  struct Due {
    int number;
    std::chrono::milliseconds waited, wait;
  };

  void run();
  void look();
  void watch_forwards(const std::vector<int>& ended);
  void watch_wda(bool forward_down, int port);
  void attempt_wda(RestartCause cause, uint64_t launch, const Due& due);
  void attempt_forwards(const std::vector<int>& ports, const Due& due);

  // --- *_locked members expect mutex_ held; those returning text return the live-log line
  // (without its "[keep-alive] " and the phone), which the caller appends once the lock is
  // released ---
  std::optional<RestartCause> wda_fault_locked(const LaunchSnapshot& l, bool forward_down);
  std::optional<Due> due_locked(Part& part);
  void healthy_locked(Part& part);
  std::string give_up_locked(Part& part, GiveUpReason reason, std::string detail);
  std::string record_locked(Part& part, RestartCause cause, const Due& due,
                            const std::vector<int>& ports);
  bool acting_locked() const { return on_ && !stopping_; }

  std::chrono::milliseconds wait_before(int number) const;

  void tell(const KeepAliveNews& news) const {
    if (listener_) listener_(news);
  }
  // With other phones listed, the line names its phone.
  void log_line(const std::string& line) const;

  WdaLaunch& launch_;
  PortForwards& port_forwards_;
  const std::shared_ptr<LiveLog> log_;
  const std::function<WdaTarget()> target_;
  const KeepAliveListener listener_;
  const KeepAliveTimings timings_;

  std::mutex action_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool on_ = false;
  bool stopping_ = false;
  bool poked_ = false;
  uint64_t passes_ = 0;
  Part wda_;
  Part forwards_;
  uint64_t watched_launch_ = 0;  // the launch the watch follows
  uint64_t own_launch_ = 0;      // the latest launch an attempt started
  std::optional<std::chrono::steady_clock::time_point> silent_since_;
  int attempts_today_ = 0;
  int today_ = 0;  // the local date of attempts_today_, as yyyymmdd
  std::optional<double> last_restart_;
  std::optional<RestartCause> last_cause_;
  std::deque<KeepAliveAttempt> history_;
  // Held while the watch is on: a hidden window must not let App Nap stretch its waits, even
  // when nothing it watches runs (and no child's reader holds the activity).
  std::unique_ptr<ActivityHold> hold_;

  std::mutex join_mutex_;  // shutdown() from two threads joins once
  std::thread thread_;     // last: started once everything it reads is built
};

}  // namespace tavro
