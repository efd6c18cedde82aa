/*
 * Turns journal events into desktop notices: a thread started by the constructor reads the journal
 * from its newest number, lets notice_for pick the events worth telling, then numbers, keeps and
 * hands each notice to the listener when the switch allows. Callbacks are copied under mutex_ and
 * run outside it; shutdown sets stopping_ and joins the thread, which sees it within one
 * READ_WAIT.
 */
#include "core/notices.hpp"

#include "base/time.hpp"
#include "runs/launchers.hpp"

namespace tavro {

namespace {

constexpr size_t KEPT_NOTICES = 20;
// How long the reader waits for an event before it looks whether it should stop.
constexpr std::chrono::milliseconds READ_WAIT{1000};

std::string run_title_of(const std::string& name) {
  const auto known = from_wire(RUN_NAMES, name);
  return known ? run_title(*known) : name;
}

std::optional<NoticeText> run_notice(const RunEnded& run) {
  // The user was there when they (or the program at their word) stopped a run.
  if (run.stopped_by || run.end == RunEnd::stopped) return std::nullopt;
  // An empty name falls back to "tool", which then goes through the same title lookup.
  const std::string title = run_title_of(run.name.empty() ? "tool" : run.name);
  const int code = run.exit_code.value_or(0);
  switch (run.end) {
    case RunEnd::ended:
      // The exit code is read as a negated signal number: an exit_code of -9 shows "Ended by
      // signal 9".
      return NoticeText{title + " ended", "Ended by signal " + std::to_string(-code) +
                                              " \u2014 not from this panel."};
    case RunEnd::failed:
      // No exit code here means the process never started.
      if (!run.exit_code) return NoticeText{title + " failed", "It could not be started."};
      return NoticeText{title + " failed", "It exited with code " + std::to_string(code) +
                                               ". The live log has its last lines."};
    case RunEnd::upload_failed:
      return NoticeText{title + " finished, upload failed",
                        run.upload_failure.value_or("An upload failed; the live log has it.")};
    case RunEnd::finished:
    // stopped never reaches here: the first check already returned.
    case RunEnd::stopped:
      break;
  }
  return NoticeText{title + " finished", "The run ended by itself."};
}

struct NoticeChooser {
  std::optional<NoticeText> operator()(const RunEnded& run) const { return run_notice(run); }
  // A failed launch is news only when the link says nobody tries again (keep-alive off); while
  // keep-alive tries, its giving up is what gets told.
  std::optional<NoticeText> operator()(const LinkChanged& link) const {
    if (link.state != LinkState::failed) return std::nullopt;
    return NoticeText{"WebDriverAgent did not start",
                      link.detail.value_or("The launch failed; the live log says why.")};
  }
  std::optional<NoticeText> operator()(const KeepAliveGaveUp& gave_up) const {
    return NoticeText{
        "Keep-alive stopped trying",
        gave_up.detail.empty() ? "The phone link stays down until you start it." : gave_up.detail};
  }
  // RunStarted and KeepAliveAttempt land here: a start or a single attempt is not news.
  template <typename Other>
  std::optional<NoticeText> operator()(const Other&) const {
    return std::nullopt;
  }
};

}  // namespace

std::optional<NoticeText> notice_for(const EventBody& event,
                                     const std::optional<std::string>& named) {
  std::optional<NoticeText> words = std::visit(NoticeChooser{}, event);
  // Only the title gains the phone's name, as in "Keep-alive stopped trying on Bench iPhone".
  if (words && named) words->title += " on " + *named;
  return words;
}

Notices::Notices(const EventJournal& events, std::function<bool()> enabled)
    : events_(events), enabled_(std::move(enabled)) {
  // What happened before the notices existed is not news.
  thread_ = std::thread(&Notices::run, this, events_.last());
}

Notices::~Notices() {
  shutdown();
}

void Notices::set_refusal_source(RefusalSource source) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusal_source_ = std::move(source);
}

std::optional<std::string> Notices::refusal() const {
  RefusalSource source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The source is copied so that it runs without mutex_ held.
    source = refusal_source_;
  }
  return source ? source() : std::nullopt;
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
  // join_mutex_ makes a second caller, such as the destructor after an explicit shutdown, wait for
  // the first join instead of joining twice.
  std::lock_guard<std::mutex> join(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void Notices::run(uint64_t seen) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    // Returns after READ_WAIT even with nothing new, so stopping_ is checked about once a second.
    const EventPage page = events_.since(seen, READ_WAIT);
    for (const Event& e : page.events) {
      const auto named = e.phone ? e.phone->named : std::nullopt;
      if (auto words = notice_for(e.body, named)) post(std::move(*words));
    }
    // After a gap page.next is the newest number, so the missed events are never told.
    seen = page.next;
  }
}

void Notices::post(NoticeText words) {
  Notice notice;
  Listener listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notice = Notice{++last_, now_seconds(), std::move(words)};
    kept_.push_back(notice);
    if (kept_.size() > KEPT_NOTICES) kept_.pop_front();
    listener = listener_;
  }
  // enabled_ is asked for each notice after it has been kept, so a user with the switch off still
  // finds it through since().
  if (listener && enabled_()) listener(notice);
}

}  // namespace tavro
