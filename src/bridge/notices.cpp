/*
 * Turns periodic snapshots of the tool slot and the keep-alive watch into numbered notices. The
 * constructor starts a thread whose run() loop wakes every poll interval, reads both snapshots and
 * hands them to notices_since, which compares them with seen_ and returns the moments that
 * changed. post() numbers each one, keeps it in the journal under mutex_, then calls the listener
 * after unlocking. since() and last() read that journal from other threads.
 */
#include "bridge/notices.hpp"

#include "base/time.hpp"
#include "runs/launchers.hpp"
#include "runs/tool_output.hpp"

namespace tavro {

namespace {

// post() drops the oldest kept notice once there are more than this, so since() can return at most
// 20.
constexpr size_t KEPT_NOTICES = 20;

// A name RUN_NAMES does not know comes back unchanged, so an unknown tool still gets a title.
std::string run_title(const std::string& name) {
  const auto known = from_wire(RUN_NAMES, name);
  if (!known) return name;
  switch (*known) {
    case RunName::ad_finder:
      return "Ad finder";
    case RunName::code_grabber:
      return "Code grabber";
    case RunName::debug_screen:
      return "Code grabber \u2014 screen debug";
    case RunName::poster:
      return "Poster";
  }
  return name;
}

std::string upload_failure(const JobsSnapshot& j) {
  // Uses the "upload_failed" finding only when it is a string; any other type, or none, gets the
  // fallback text.
  const Json line = ToolOutput::findings_of(j.tool_output.get())["upload_failed"];
  return line.is_string() ? line.get<std::string>() : "An upload failed; the live log has it.";
}

NoticeText run_end_notice(const JobsSnapshot& j, RunEnd end) {
  const std::string title = run_title(j.tool_name.value_or("tool"));
  const int code = j.tool_exit_code.value_or(0);
  switch (end) {
    case RunEnd::ended:
      // The exit code is negated for the signal number: an exit code of -9 reads "Ended by signal
      // 9".
      return {title + " ended",
              "Ended by signal " + std::to_string(-code) + " \u2014 not from this panel."};
    case RunEnd::failed:
      return {title + " failed",
              "It exited with code " + std::to_string(code) + ". The live log has its last lines."};
    case RunEnd::upload_failed:
      return {title + " finished, upload failed", upload_failure(j)};
    // Stopped runs are filtered out by notices_since before this is called, so in practice only
    // finished lands here.
    case RunEnd::finished:
    case RunEnd::stopped:
      break;
  }
  return {title + " finished", "The run ended by itself."};
}

}  // namespace

std::vector<NoticeText> notices_since(NoticeLook& seen, const JobsSnapshot& j,
                                      const KeepAliveSnapshot& k) {
  std::vector<NoticeText> out;
  const std::optional<RunEnd> end = run_end(j);
  // No started run counts as over, so a run that starts and ends before a later look is still
  // news.
  const bool over = !j.tool_started_at || end.has_value();
  const bool wda_failed = j.wda_state == WdaState::failed;
  const bool gave_up = k.on && k.given_up.has_value();
  // Nothing is told on the first look; it only records the state at the end.
  if (seen.primed) {
    // Different start times also catch a run that began and ended entirely between two looks.
    const bool new_run = j.tool_started_at != seen.run_started;
    // The user was there when they stopped a run.
    if (j.tool_started_at && end && (new_run || !seen.run_over) && *end != RunEnd::stopped) {
      out.push_back(run_end_notice(j, *end));
    }
    // While the keep-alive watch is still trying, a failed launch is not the end: its giving
    // up is what gets told.
    const bool retrying = k.on && !gave_up;
    // A changed launch number lets a second failed launch be told even when the previous look
    // already saw one fail.
    if (wda_failed && (!seen.wda_failed || j.wda_launch != seen.wda_launch) && !retrying) {
      out.push_back({"WebDriverAgent did not start",
                     j.wda_error.value_or("The launch failed; the live log says why.")});
    }
    if (gave_up && !seen.gave_up) {
      out.push_back({"Keep-alive stopped trying",
                     k.given_up_detail.value_or("The phone link stays down until you start it.")});
    }
  }
  // Overwritten on every look, the first included.
  seen = NoticeLook{true, j.tool_started_at, over, j.wda_launch, wda_failed, gave_up};
  return out;
}

Notices::Notices(std::function<JobsSnapshot()> jobs, std::function<KeepAliveSnapshot()> keep_alive,
                 std::function<bool()> enabled, std::chrono::milliseconds poll)
    : jobs_(std::move(jobs)),
      keep_alive_(std::move(keep_alive)),
      enabled_(std::move(enabled)),
      poll_(poll) {
  thread_ = std::thread(&Notices::run, this);
}

Notices::~Notices() {
  // Joining here keeps run() from reading members while they are destroyed.
  shutdown();
}

void Notices::set_listener(Listener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<Notice> Notices::since(uint64_t after) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Notice> out;
  for (const Notice& n : kept_) {
    if (n.seq > after) out.push_back(n);
  }
  return out;
}

uint64_t Notices::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

void Notices::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Serializes the join, so a second call, such as the destructor's after an explicit one, finds
  // the thread no longer joinable.
  std::lock_guard<std::mutex> join(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void Notices::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate makes a stop request end the loop and absorbs spurious wakeups; a plain
      // timeout returns false and a look follows.
      if (wake_.wait_for(lock, poll_, [this] { return stopping_; })) return;
    }
    // Read in this order, the slots first: a give-up that follows a failed launch is told after it.
    const JobsSnapshot jobs = jobs_();
    const KeepAliveSnapshot keep_alive = keep_alive_();
    // seen_ is changed outside the lock; only this thread touches it.
    for (NoticeText& words : notices_since(seen_, jobs, keep_alive)) post(std::move(words));
  }
}

void Notices::post(NoticeText words) {
  Notice notice;
  Listener listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Pre-increment makes the first notice 1.
    notice = Notice{++last_, now_seconds(), std::move(words)};
    kept_.push_back(notice);
    if (kept_.size() > KEPT_NOTICES) kept_.pop_front();
    // Copied so the listener runs unlocked; a set_listener during the call affects only later
    // notices.
    listener = listener_;
  }
  // enabled_ is asked per notice; the journal keeps the notice either way.
  if (listener && enabled_()) listener(notice);
}

}  // namespace tavro
