/*
 * Ties one phone's launch, port forwards and keep-alive watch to a single derived link state and
 * its listener. The parts call back through a shared Relay, which takes its mutex and reaches this
 * object only while it exists. refresh_locked builds LinkFacts from fresh part snapshots and the
 * last probe answers, runs derive_link and, on a change, records it and emits LinkChanged. observe
 * feeds in probe results after reconciling the launch; the user's actions go to keep-alive, the
 * forwards or the launch.
 */
#include "link/phone_link.hpp"

#include "base/rig.hpp"
#include "base/time.hpp"

namespace tavro {

// Shared with every callback handed to the parts, so it outlives the link itself.
struct PhoneLink::Relay {
  std::mutex mutex;
  PhoneLink* link = nullptr;  // null once the link is gone

  // Runs `act` on the link under the mutex, if the link still exists.
  template <typename Act>
  void with_link(Act act) {
    std::lock_guard<std::mutex> lock(mutex);
    if (link != nullptr) act(*link);
  }
};

std::function<void()> PhoneLink::refresher(const std::shared_ptr<Relay>& relay) {
  return [relay] { relay->with_link([](PhoneLink& l) { l.refresh_locked(); }); };
}

PhoneLink::PhoneLink(SupervisionTimings timings, std::shared_ptr<LiveLog> log,
                     std::function<WdaTarget()> target, LinkListener listener,
                     KeepAliveTimings keep_alive)
    : relay_(std::make_shared<Relay>()),
      target_(target),
      listener_(std::move(listener)),
      since_(now_seconds()),
      launch_(timings, log, refresher(relay_)),
      forwards_(log, refresher(relay_)),
      keep_alive_(
          launch_, forwards_, log, std::move(target),
          [relay = relay_](const KeepAliveNews& news) {
            relay->with_link([&](PhoneLink& l) { l.tell_locked(news); });
          },
          keep_alive) {
  // Set only once every member is built, so callbacks that fire during construction find null and
  // do nothing.
  std::lock_guard<std::mutex> lock(relay_->mutex);
  relay_->link = this;
}

PhoneLink::~PhoneLink() {
  // Keep-alive is ended first; detaching under the mutex then waits out any callback in progress,
  // and later ones do nothing.
  keep_alive_.shutdown();
  std::lock_guard<std::mutex> lock(relay_->mutex);
  relay_->link = nullptr;
}

void PhoneLink::stop_watch() {
  keep_alive_.shutdown();
}

void PhoneLink::shutdown() {
  stop_watch();
  launch_.shutdown();
  forwards_.shutdown();
}

// --- the user's actions --------------------------------------------------------------------------

Outcome PhoneLink::start_forwards() {
  return forwards_.start(target_());
}

Outcome PhoneLink::start_wda() {
  return keep_alive_.start_wda();
}

Outcome PhoneLink::stop_wda() {
  return keep_alive_.stop_wda();
}

Outcome PhoneLink::start_wda_at(const std::string& wda_dir, const std::string& udid) {
  RigPhone phone = target_();
  phone.wda_dir = wda_dir;
  phone.udid = udid;
  // Goes straight to the launch, bypassing keep-alive, with the ports of the current target.
  return launch_.start(phone);
}

void PhoneLink::set_keep_alive(bool on) {
  keep_alive_.set_enabled(on);
  // Refreshed because keep-alive's on flag feeds derive_link.
  relay_->with_link([](PhoneLink& l) { l.refresh_locked(); });
}

namespace {

// The notes of the two starts, or the refusal that ends the start.
void add_note(std::string& notes, const Outcome& step) {
  // A successful step gives its note, a refused one its error; e.g. notes "a" plus a note "WDA
  // already responding" become "a; WDA already responding".
  const std::string& note = step.ok() ? step.note.value_or("") : step.error.value_or("");
  if (note.empty()) return;
  notes += (notes.empty() ? "" : "; ") + note;
}

}  // namespace

Outcome PhoneLink::start() {
  const std::string udid = target_().udid;
  const PhoneListing listing = check_phone(udid);
  // Only a listing that answered without the phone refuses; one that timed out lets the start go
  // ahead.
  if (listing.answered && !listing.ok) {
    return Outcome::refused(
        "The iPhone " + udid + " is not connected \u2014 plug it in, unlock it and tap Trust.",
        ErrorCode::phone_not_listed);
  }
  const Outcome forwards = start_forwards();
  if (!forwards.ok()) return forwards;
  const Outcome launch = start_wda();
  // A build already under way is the launch this start asks for.
  if (!launch.ok() && launch.code != ErrorCode::wda_build_running) return launch;
  std::string notes;
  add_note(notes, forwards);
  add_note(notes, launch);
  return notes.empty() ? Outcome::done() : Outcome::noted(notes);
}

// --- what the link observes ------------------------------------------------------------------

void PhoneLink::observe(const PhoneHealth& health) {
  // Reconciled first, so the answer is remembered with the state it left.
  launch_.reconcile(health.wda);
  const LaunchSnapshot launch = launch_.snapshot();
  relay_->with_link([&](PhoneLink& l) {
    // Stored with the launch number and state it was seen with, so a later change of either makes
    // it stale.
    l.remember_answer_locked(health.wda, launch);
    l.observed_wda_forward_ = health.iproxy;
    l.observed_stream_forward_ = health.stream_iproxy;
    // A listing that timed out is no news of the phone: the last one that answered stands.
    if (health.phone.answered) {
      l.listing_ = health.phone.ok ? Listing::listed : Listing::not_listed;
      l.last_listed_ = now_seconds();
    }
    l.refresh_locked();
  });
}

void PhoneLink::tell_locked(const KeepAliveNews& news) {
  // Keep-alive's events go out before the refresh, so any LinkChanged they cause follows them.
  if (news.attempt && listener_) listener_(*news.attempt);
  if (news.gave_up && listener_) listener_(KeepAliveGaveUp{*news.gave_up, news.detail});
  if (news.answering) remember_answer_locked(*news.answering, launch_.snapshot());
  refresh_locked();
}

void PhoneLink::remember_answer_locked(bool answering, const LaunchSnapshot& launch) {
  answer_ = answering;
  answer_launch_ = launch.launch;
  answer_state_ = launch.state;
}

bool PhoneLink::forwarded_locked(int port, bool observed) const {
  // A forward of ours is known up or down without a listing; anyone else's, by the listing.
  return forwards_.own(port).value_or(observed);
}

bool PhoneLink::wda_forward_locked() const {
  return forwarded_locked(target_().wda_port, observed_wda_forward_);
}

LinkFacts PhoneLink::facts_locked(const LaunchSnapshot& launch,
                                  const KeepAliveSnapshot& keep_alive) const {
  LinkFacts f;
  f.wda_state = launch.state;
  f.failure = launch.kind;
  f.launch_ours = launch.ours;
  f.launch_running = launch.running;
  f.spawn_failed = launch.spawn_failed;
  // E.g. true recorded while launch 3 was ready; once launch 3 becomes stopped, answering is left
  // unknown.
  const bool current = answer_launch_ == launch.launch && answer_state_ == launch.state;
  if (current) f.answering = answer_;
  f.wda_forward = wda_forward_locked();
  f.listing = listing_;
  f.keep_alive_on = keep_alive.on;
  f.keep_alive_waiting = keep_alive.waiting;
  f.given_up = keep_alive.given_up;
  return f;
}

void PhoneLink::refresh_locked() {
  const LaunchSnapshot launch = launch_.snapshot();
  const LinkView next = derive_link(facts_locked(launch, keep_alive_.snapshot()));
  // An unchanged view emits nothing and leaves since_ as it was.
  if (next != view_) transition_locked(next, launch);
}

void PhoneLink::transition_locked(const LinkView& next, const LaunchSnapshot& launch) {
  const LinkState was = view_.state;
  view_ = next;
  since_ = now_seconds();
  std::optional<std::string> detail;
  // Detail is filled only for a failed state, from the launch's error text.
  if (next.state == LinkState::failed) detail = launch.error;
  if (listener_) listener_(LinkChanged{next.state, next.reason, was, std::move(detail)});
}

LinkSnapshot PhoneLink::snapshot() const {
  LinkSnapshot s;
  // The parts are read before the relay lock is taken, so no part lock is held while it is taken.
  s.launch = launch_.snapshot();
  s.keep_alive = keep_alive_.snapshot();
  std::lock_guard<std::mutex> lock(relay_->mutex);
  s.view = view_;
  s.since = since_;
  const RigPhone phone = target_();
  s.wda_forward = forwarded_locked(phone.wda_port, observed_wda_forward_);
  s.stream_forward = forwarded_locked(phone.stream_port, observed_stream_forward_);
  s.last_listed = last_listed_;
  return s;
}

}  // namespace tavro
