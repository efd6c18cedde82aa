/*
 * Runs the keep-alive watch on one thread. Each pass reads which of our forwards ended and the
 * launch's snapshot, then restarts a forward or the WebDriverAgent launch once its back-off wait
 * has passed. Every attempt, give-up and WebDriverAgent answer is told to the listener. Each part
 * keeps a Part record of fault time, healthy time, attempt count and give-up. The *_locked helpers
 * change those records under mutex_, while probes, the launch and the forwards are called with it
 * released. Attempts take action_mutex_ first, so they take turns with the user's start_wda and
 * stop_wda.
 */
#include "link/keep_alive.hpp"

#include <algorithm>
#include <ctime>

#include "base/files.hpp"
#include "base/rig.hpp"
#include "base/time.hpp"
#include "health/probes.hpp"
#include "platform/process.hpp"

namespace tavro {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// record_locked drops the oldest attempt once history_ grows past this.
constexpr size_t HISTORY_LIMIT = 50;

// Today's local date as yyyymmdd: "attempts today" starts again at midnight.
int local_date() {
  return local_date_number(std::time(nullptr));
}

// "20 s" for the product's waits; tests pass waits below a second, shown as they are.
std::string wait_text(milliseconds wait) {
  // For example, 20000 ms gives "20 s", while 250 ms and 1500 ms stay "250 ms" and "1500 ms".
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

std::string ports_text(const std::vector<int>& ports) {
  std::string out;
  for (size_t i = 0; i < ports.size(); ++i) {
    // For example, {8100} gives "8100", {8100, 8101} gives "8100 and 8101", and {1, 2, 3} gives
    // "1, 2 and 3".
    out += (i == 0 ? "" : i + 1 == ports.size() ? " and " : ", ") + std::to_string(ports[i]);
  }
  return out;
}

std::string cause_text(RestartCause cause, const std::vector<int>& ports) {
  switch (cause) {
    case RestartCause::wda_silent:
      return "WebDriverAgent stopped answering \u2014 launching again";
    case RestartCause::wda_not_up:
      return "WebDriverAgent did not come up \u2014 launching again";
    case RestartCause::xcodebuild_exited:
      return "xcodebuild exited \u2014 launching again";
    case RestartCause::forward_ended:
      break;
  }
  // The forward cause alone names its ports, in singular or plural wording by their count.
  return ports.size() == 1
             ? "the port forward on " + ports_text(ports) + " ended \u2014 starting it again"
             : "the port forwards on " + ports_text(ports) + " ended \u2014 starting them again";
}

// What the user does about a launch failure that another attempt would only repeat.
std::string failure_detail(WdaFailure kind) {
  // watch_wda calls this only for no_device and signing, and any kind other than no_device gets
  // the signing text.
  return kind == WdaFailure::no_device
             ? "The iPhone is not connected \u2014 plug it in, unlock it and tap Trust, then "
               "start WebDriverAgent again."
             : "WebDriverAgent's signing failed \u2014 re-sign it in Signing, then start it "
               "again.";
}

}  // namespace

// thread_ is the last member built, so the thread starts after today_ and every reference it reads
// are set. Since on_ starts false, its watches return at once until set_enabled(true).
KeepAlive::KeepAlive(WdaLaunch& launch, PortForwards& forwards, std::shared_ptr<LiveLog> log,
                     std::function<WdaTarget()> target, KeepAliveListener listener,
                     KeepAliveTimings timings)
    : launch_(launch),
      port_forwards_(forwards),
      log_(std::move(log)),
      target_(std::move(target)),
      listener_(std::move(listener)),
      timings_(timings),
      today_(local_date()),
      thread_(&KeepAlive::run, this) {}

KeepAlive::~KeepAlive() {
  shutdown();
}

void KeepAlive::shutdown() {
  {
    // stopping_ is set under mutex_ so the thread's wait predicate sees it. join_mutex_ makes a
    // second caller wait for the first join and then find the thread no longer joinable.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    hold_.reset();
  }
  wake_.notify_all();
  std::lock_guard<std::mutex> join(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void KeepAlive::set_enabled(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only an actual switch clears both parts' back-off, their give-ups and the silence clock.
    // Setting the same value again only pokes the thread into an immediate pass.
    if (on != on_) {
      wda_ = Part{};
      forwards_ = Part{};
      silent_since_.reset();
    }
    on_ = on;
    poked_ = true;
    // The hold is taken only while on and not stopping, so a call after shutdown takes none.
    // Checking hold_ first keeps a single hold across repeated calls.
    if (on && !stopping_ && !hold_) hold_ = std::make_unique<ActivityHold>();
    if (!on) hold_.reset();
  }
  wake_.notify_all();
}

Outcome KeepAlive::start_wda() {
  // The target is read before the action lock, so the user's Start waits only for an attempt under
  // way.
  const WdaTarget target = target_();
  std::lock_guard<std::mutex> action(action_mutex_);
  return launch_.start(target);
}

void KeepAlive::log_line(const std::string& line) const {
  const WdaTarget phone = target_();
  log_->append(LogSource::app, "[keep-alive] " + (phone.several ? phone.name + ": " : "") + line);
}

Outcome KeepAlive::stop_wda() {
  std::lock_guard<std::mutex> action(action_mutex_);
  // The launch's back-off and silence are forgotten after the stop, with the locks taken in the
  // same order the attempts use.
  Outcome stopped = launch_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  wda_ = Part{};
  silent_since_.reset();
  return stopped;
}

KeepAliveSnapshot KeepAlive::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  KeepAliveSnapshot s;
  s.on = on_;
  s.waiting = on_ && !wda_.given_up && !forwards_.given_up &&
              (wda_.fault_since.has_value() || forwards_.fault_since.has_value());
  // A count from an earlier day reads as 0, even before the next attempt resets attempts_today_.
  s.attempts_today = today_ == local_date() ? attempts_today_ : 0;
  s.last_restart = last_restart_;
  s.last_cause = last_cause_;
  // The launch's give-up is reported in preference to the forwards'.
  const Part& stuck = wda_.given_up ? wda_ : forwards_;
  if (stuck.given_up) {
    s.given_up = stuck.given_up;
    s.given_up_detail = stuck.detail;
  }
  s.attempts = history_;
  s.launch_attempts = wda_.attempts;
  s.forward_attempts = forwards_.attempts;
  s.passes = passes_;
  return s;
}

// --- the watch's thread ------------------------------------------------------------------------

void KeepAlive::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The lock is dropped around the look and tell, because the watch's helpers lock mutex_
    // themselves.
    lock.unlock();
    look();
    tell(KeepAliveNews{});  // the look may have changed what the watch waits for
    lock.lock();
    ++passes_;
    wake_.wait_for(lock, timings_.poll, [this] { return stopping_ || poked_; });
    // A set_enabled call during a pass leaves poked_ set, so the next wait ends at once and is
    // followed by one extra pass.
    poked_ = false;
  }
}

// Each part's look returns at once while the watch is switched off.
void KeepAlive::look() {
  // The port is read from the current target on each pass, so a changed setting is followed on the
  // next look.
  const int port = target_().wda_port;
  const std::vector<int> ended = port_forwards_.ended();
  watch_forwards(ended);
  // WebDriverAgent is asked through the forward of its port: while that is down, its silence
  // says nothing about WebDriverAgent.
  watch_wda(std::find(ended.begin(), ended.end(), port) != ended.end(), port);
}

void KeepAlive::watch_forwards(const std::vector<int>& ended) {
  std::optional<Due> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!acting_locked()) return;
    // Having no ended forward of ours counts as healthy. Once that lasts reset_after, the
    // forwards' attempt count returns to 0.
    if (ended.empty()) {
      forwards_.given_up.reset();  // started again by the user
      healthy_locked(forwards_);
      return;
    }
    if (forwards_.given_up) return;
    // The first faulty look starts the fault clock, and a Due comes back only once the back-off
    // wait has passed.
    due = due_locked(forwards_);
  }
  if (due) attempt_forwards(ended, *due);
}

void KeepAlive::watch_wda(bool forward_down, int port) {
  // The snapshot is taken before mutex_, because the launch is never called with that lock held.
  const LaunchSnapshot j = launch_.snapshot();
  std::string gave_up;
  KeepAliveNews news;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!acting_locked()) return;
    if (!j.ours) {  // never started, or stopped by the user: nothing to keep up
      wda_.fault_since.reset();
      wda_.healthy_since.reset();
      silent_since_.reset();
      return;
    }
    if (j.launch != watched_launch_) {
      // A launch no attempt made is the user's Start: a fresh watch.
      if (j.launch != own_launch_) wda_ = Part{};
      watched_launch_ = j.launch;
      silent_since_.reset();
    }
    if (wda_.given_up) return;
    // Waiting would only repeat these two failures, so the part gives up at once rather than
    // backing off.
    const bool hopeless = j.state == WdaState::failed && j.kind &&
                          (*j.kind == WdaFailure::no_device || *j.kind == WdaFailure::signing);
    if (hopeless) {
      news.gave_up =
          *j.kind == WdaFailure::no_device ? GiveUpReason::no_device : GiveUpReason::signing;
      gave_up = give_up_locked(wda_, *news.gave_up, failure_detail(*j.kind));
      news.detail = wda_.detail;
    } else if (j.state == WdaState::starting) {
      wda_.fault_since.reset();  // the launch's own watcher is still deciding
      silent_since_.reset();
      return;
    }
  }
  if (!gave_up.empty()) {
    log_line(gave_up);
    tell(news);
    return;
  }
  // The probe runs with no lock held, and its answer is told on every look, even one that leads to
  // a restart.
  const bool answering = wda_responding(port);
  tell(KeepAliveNews{.answering = answering});
  std::optional<RestartCause> cause;
  std::optional<Due> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again because the switch or shutdown may have changed during the probe.
    if (!acting_locked()) return;
    if (answering) {
      silent_since_.reset();
      healthy_locked(wda_);
      return;
    }
    cause = wda_fault_locked(j, forward_down);
    if (cause) due = due_locked(wda_);
  }
  if (due) attempt_wda(*cause, j.launch, *due);
}

// A launch of ours that does not answer (and is not starting): what is wrong with it, or
// nothing yet while a silence after readiness is still short.
std::optional<RestartCause> KeepAlive::wda_fault_locked(const LaunchSnapshot& j,
                                                        bool forward_down) {
  wda_.healthy_since.reset();
  // An exited xcodebuild is checked before a failed state. Both restart without waiting out
  // silence_limit.
  if (j.exit) return RestartCause::xcodebuild_exited;
  // Failed while xcodebuild still runs: its watcher waited the whole launch time in vain.
  if (j.state == WdaState::failed) return RestartCause::wda_not_up;
  if (forward_down) {
    silent_since_.reset();
    return std::nullopt;
  }
  const auto now = Clock::now();
  if (!silent_since_) silent_since_ = now;
  // For example, with silence_limit 15 s and silence first seen at t=0, a look at 14 s gives no
  // cause and one at 15 s gives wda_silent. An answer in between restarts the clock.
  if (now - *silent_since_ < timings_.silence_limit) return std::nullopt;
  return RestartCause::wda_silent;
}

void KeepAlive::attempt_wda(RestartCause cause, uint64_t launch, const Due& due) {
  const WdaTarget target = target_();
  // The filesystem and PATH checks run before the action lock. A fresh snapshot is then compared
  // with the launch the fault was seen on.
  const std::string project = wda_project_path(target.wda_dir);
  const bool have_project = path_exists(project);
  const bool have_xcodebuild = locate_program("xcodebuild").has_value();
  std::lock_guard<std::mutex> action(action_mutex_);
  const LaunchSnapshot j = launch_.snapshot();
  std::string line;
  KeepAliveNews news;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The user stopped or started WebDriverAgent since the fault was seen: theirs to decide.
    if (!acting_locked() || !j.ours || j.launch != launch || wda_.given_up) return;
    if (!have_project) {
      news.gave_up = GiveUpReason::missing_project;
      line = give_up_locked(wda_, *news.gave_up,
                            "The WebDriverAgent project is missing at " + project +
                                " \u2014 choose its folder in Settings, then start it again.");
    } else if (!have_xcodebuild) {
      news.gave_up = GiveUpReason::missing_program;
      line = give_up_locked(wda_, *news.gave_up,
                            "xcodebuild was not found \u2014 install Xcode, then start "
                            "WebDriverAgent again.");
    } else {
      line = record_locked(wda_, cause, due, {});
      // record_locked has just pushed this attempt, so back() is it.
      news.attempt = history_.back();
    }
    news.detail = news.gave_up ? wda_.detail : "";
  }
  log_line(line);
  tell(news);
  if (!have_project || !have_xcodebuild) return;
  // A launch still running but not answering gives way to the new one.
  if (!j.exit) launch_.stop();
  const Outcome started = launch_.start(target);
  const LaunchSnapshot after = launch_.snapshot();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Remembering the attempt's launch lets watch_wda tell it apart from a user's Start, which
    // would reset the back-off.
    if (after.ours) own_launch_ = after.launch;
    // A build that someone else started meanwhile is as good as ours; any other refusal is
    // xcodebuild that cannot be run.
    if (started.ok() || started.code == ErrorCode::wda_build_running) return;
    // Any other refusal ends the launch's attempts, with the refusal's text as the detail.
    line = give_up_locked(wda_, GiveUpReason::missing_program, started.error.value_or(""));
  }
  log_line(line);
  tell(KeepAliveNews{.gave_up = GiveUpReason::missing_program,
                     .detail = started.error.value_or("")});
}

void KeepAlive::attempt_forwards(const std::vector<int>& ports, const Due& due) {
  const bool have_iproxy = locate_program("iproxy").has_value();
  std::lock_guard<std::mutex> action(action_mutex_);
  std::string line;
  KeepAliveNews news;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!acting_locked()) return;
    if (have_iproxy) {
      line = record_locked(forwards_, RestartCause::forward_ended, due, ports);
      news.attempt = history_.back();
    } else {
      news.gave_up = GiveUpReason::missing_program;
      line = give_up_locked(forwards_, *news.gave_up,
                            "iproxy was not found \u2014 install libimobiledevice "
                            "(brew install libimobiledevice), then start the "
                            "port forwards again.");
      news.detail = forwards_.detail;
    }
  }
  log_line(line);
  tell(news);
  if (!have_iproxy) return;
  // start skips ports already forwarded, ours or another program's, so only the ended ones start
  // again.
  const Outcome started = port_forwards_.start(target_());
  if (started.ok()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused start ends the forwards' attempts until a look finds none of ours ended or the
    // switch is toggled.
    line = give_up_locked(forwards_, GiveUpReason::missing_program, started.error.value_or(""));
  }
  log_line(line);
  tell(KeepAliveNews{.gave_up = GiveUpReason::missing_program,
                     .detail = started.error.value_or("")});
}

// --- the back-off --------------------------------------------------------------------------------

milliseconds KeepAlive::wait_before(int number) const {
  milliseconds wait = timings_.first_wait;
  // With the defaults of 5 s and 300 s, attempts 1, 2 and 3 wait 5, 10 and 20 s, and attempt 7
  // reaches 320 s, capped to 300. Doubling stops at the cap, so large numbers do not keep growing
  // the wait.
  for (int n = 1; n < number && wait < timings_.longest_wait; ++n) wait *= 2;
  return std::min(wait, timings_.longest_wait);
}

// The part's next attempt, once its wait since the fault was first seen has passed.
std::optional<KeepAlive::Due> KeepAlive::due_locked(Part& part) {
  const auto now = Clock::now();
  part.healthy_since.reset();
  if (!part.fault_since) part.fault_since = now;
  // fault_since is cleared by each attempt, so the wait runs from the fault seen after the
  // previous attempt. With the defaults, attempt 2 comes 10 s after that.
  const int number = part.attempts + 1;
  const milliseconds wait = wait_before(number);
  const auto waited = std::chrono::duration_cast<milliseconds>(now - *part.fault_since);
  if (waited < wait) return std::nullopt;
  return Due{number, waited, wait};
}

void KeepAlive::healthy_locked(Part& part) {
  const auto now = Clock::now();
  part.fault_since.reset();
  if (!part.healthy_since) part.healthy_since = now;
  // With reset_after at 600 s, the count drops to 0 only after ten minutes with no faulty look. A
  // fault clears healthy_since through due_locked or wda_fault_locked.
  if (now - *part.healthy_since >= timings_.reset_after) part.attempts = 0;
}

std::string KeepAlive::give_up_locked(Part& part, GiveUpReason reason, std::string detail) {
  part.given_up = reason;
  part.detail = std::move(detail);
  // The fault clock starts afresh when the part is watched again after the give-up ends.
  part.fault_since.reset();
  return "giving up: " + part.detail;
}

std::string KeepAlive::record_locked(Part& part, RestartCause cause, const Due& due,
                                     const std::vector<int>& ports) {
  part.attempts = due.number;
  part.fault_since.reset();
  silent_since_.reset();
  const int today = local_date();
  // The day's count is reset on the first attempt of a new local date.
  if (today != today_) {
    today_ = today;
    attempts_today_ = 0;
  }
  ++attempts_today_;
  last_restart_ = now_seconds();
  last_cause_ = cause;
  // This is the wait the following attempt would get, shown in the log line. For example, attempt
  // 2 with the defaults logs "next wait 20 s".
  const milliseconds next = wait_before(due.number + 1);
  history_.push_back({cause, due.number, due.waited, due.wait, next, *last_restart_});
  if (history_.size() > HISTORY_LIMIT) history_.pop_front();
  return cause_text(cause, ports) + " (attempt " + std::to_string(due.number) + ", next wait " +
         wait_text(next) + ")";
}

}  // namespace tavro
