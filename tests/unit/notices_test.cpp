// The notices chosen from the program's events, the event journal they and the page read, and
// the phone link's one state derived from what the link knows.
#include "core/notices.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "link/link_state.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;

// Fixes the run id at "id-1" so each case states only the tool, how the run ended and its exit
// code, plus who stopped it and the upload error text where those matter.
RunEnded run_end_event(const char* name, RunEnd end, std::optional<int> exit,
                       std::optional<StopBy> by = std::nullopt,
                       std::optional<std::string> upload = std::nullopt) {
  return RunEnded{"id-1", name, end, exit, by, std::move(upload)};
}

// Each case pairs an event with the notice notice_for should return, or nullopt for none. Across
// the cases, a notice is told only for outcomes nobody here chose: finishes, failures, foreign
// signals, lost uploads, launch failures no one retries, and keep-alive giving up. A stop by the
// user or the program, a start, the link coming up and a launch keep-alive will retry stay silent.
TEST(Notices, EachEventIsWorthTheNoticeOfWhoeverDecidedIt) {
  // The upload error text is expected back verbatim as the notice body, so the case checks it
  // passes through untouched.
  const char* upload = "[backend] upload failed \u2014 /rest/v1/tavro_ads refused: HTTP 400";
  struct Case {
    const char* what;
    EventBody event;
    // nullopt means no notice at all, which is not the same as a notice with empty words.
    std::optional<NoticeText> told;
    // When set, the title of a link or keep-alive notice gains " on <phone>", as in the last three
    // cases; run notices in this table pass none.
    std::optional<std::string> named = std::nullopt;  // the phone, while several are listed
  } cases[] = {
      {"a run that finished by itself", run_end_event("ad_finder", RunEnd::finished, 0),
       NoticeText{"Ad finder finished", "The run ended by itself."}},
      {"a run that failed", run_end_event("code_grabber", RunEnd::failed, 2),
       NoticeText{"Code grabber failed",
                  "It exited with code 2. The live log has its last lines."}},
      {"a run whose process never started", run_end_event("poster", RunEnd::failed, std::nullopt),
       NoticeText{"Poster failed", "It could not be started."}},
      {"a run ended by a signal nobody here sent", run_end_event("poster", RunEnd::ended, -9),
       NoticeText{"Poster ended", "Ended by signal 9 \u2014 not from this panel."}},
      {"a run that lost an upload",
       run_end_event("ad_finder", RunEnd::upload_failed, 0, std::nullopt, upload),
       NoticeText{"Ad finder finished, upload failed", upload}},
      {"a run the user stopped", run_end_event("ad_finder", RunEnd::stopped, -2, StopBy::user),
       std::nullopt},
      {"a run the program stopped at its shutdown",
       run_end_event("code_grabber", RunEnd::stopped, -2, StopBy::program), std::nullopt},
      {"a run started", RunStarted{"id-2", "ad_finder"}, std::nullopt},
      {"a failed launch nobody tries again",
       LinkChanged{LinkState::failed, LinkReason::no_device, LinkState::starting,
                   "iPhone not connected"},
       NoticeText{"WebDriverAgent did not start", "iPhone not connected"}},
      {"a failed launch keep-alive will try again",
       LinkChanged{LinkState::backing_off, LinkReason::launch_exited, LinkState::starting},
       std::nullopt},
      {"the link coming up", LinkChanged{LinkState::up, std::nullopt, LinkState::starting},
       std::nullopt},
      {"keep-alive giving up",
       KeepAliveGaveUp{GiveUpReason::no_device, "No phone \u2014 plug it in."},
       NoticeText{"Keep-alive stopped trying", "No phone \u2014 plug it in."}},
      {"keep-alive trying again", KeepAliveAttempt{RestartCause::wda_silent, 1}, std::nullopt},
      {"a failed launch of one of several phones",
       LinkChanged{LinkState::failed, LinkReason::launch_exited, LinkState::starting, "exited"},
       NoticeText{"WebDriverAgent did not start on Spare iPhone", "exited"}, "Spare iPhone"},
      {"keep-alive giving up on one of several phones",
       KeepAliveGaveUp{GiveUpReason::signing, "Re-sign it."},
       NoticeText{"Keep-alive stopped trying on Bench iPhone", "Re-sign it."}, "Bench iPhone"},
      {"one of several phones coming up",
       LinkChanged{LinkState::up, std::nullopt, LinkState::starting}, std::nullopt, "Bench iPhone"},
  };
  // Streaming c.what labels any failing row with its description.
  for (const Case& c : cases) EXPECT_EQ(notice_for(c.event, c.named), c.told) << c.what;
}

// Publishing EVENTS_KEPT + 20 events numbers them from 1 to EVENTS_KEPT + 20 and drops 1..20, so
// 21 is the oldest kept. A reader asking after n wants n + 1. After 19, it wants 20, which is
// gone, so a gap is flagged. After 20, it wants 21, which is still held, so there is no gap.
TEST(EventJournal, NumbersKeepsTheNewestAndTellsAReaderWhatItMissed) {
  EventJournal journal;
  // An empty journal gives a reader at 0 no events and next 0. The zero wait makes each call
  // return at once.
  EXPECT_EQ(journal.since(0, 0ms).events.size(), 0U);
  EXPECT_EQ(journal.since(0, 0ms).next, 0U);
  for (int i = 0; i < static_cast<int>(EVENTS_KEPT) + 20; ++i) {
    journal.publish(RunStarted{"id-" + std::to_string(i + 1), "ad_finder"});
  }
  // Numbering starts at 1, so the newest event's number equals the count published.
  const uint64_t last = EVENTS_KEPT + 20;
  EXPECT_EQ(journal.last(), last);
  struct Case {
    uint64_t after;
    size_t count;
    uint64_t first;
    bool gap;
  } cases[] = {
      {0, EVENTS_KEPT, 21, true},         // the first 20 are gone
      {19, EVENTS_KEPT, 21, true},        // the 20th is gone
      {20, EVENTS_KEPT, 21, false},       // exactly the oldest kept comes next
      {last - 3, 3, last - 2, false},     // a reader that is nearly current
      {last + 5, EVENTS_KEPT, 21, true},  // a number from before a restart
  };
  // A number past the newest, such as last + 5, is treated like one from an earlier run. The
  // reader gets everything kept, flagged as a gap, rather than waiting for numbers that will never
  // come.
  for (const Case& c : cases) {
    const EventPage page = journal.since(c.after, 0ms);
    ASSERT_EQ(page.events.size(), c.count) << c.after;
    EXPECT_EQ(page.events.front().seq, c.first) << c.after;
    EXPECT_EQ(page.events.back().seq, last) << c.after;
    // next is the number a reader passes as after on its next call, which here is always the
    // newest.
    EXPECT_EQ(page.next, last) << c.after;
    EXPECT_EQ(page.gap, c.gap) << c.after;
  }
  // A reader already at the newest number gets an empty page with no gap, and keeps its place.
  const EventPage current = journal.since(last, 0ms);
  EXPECT_TRUE(current.events.empty());
  EXPECT_EQ(current.next, last);
  EXPECT_FALSE(current.gap);
}

// since blocks for up to its timeout while nothing newer than after exists. Another thread's
// publish must end the wait early with just that event, and shutdown must release a waiter with an
// empty page.
TEST(EventJournal, AWaitingReaderWakesForTheNextEventAndAtShutdown) {
  EventJournal journal;
  journal.publish(RunStarted{"a", "poster"});
  // Whether this publish lands before or during the wait, event 2 is newer than after 1, so the
  // page holds it either way.
  std::thread later([&] { journal.publish(RunStarted{"b", "poster"}); });
  // Long enough never to run out on a loaded machine: the event is what ends the wait.
  const EventPage page = journal.since(1, 60s);
  later.join();
  ASSERT_EQ(page.events.size(), 1U);
  // std::get throws if the body is not a RunStarted, which fails the test rather than reading the
  // wrong type.
  EXPECT_EQ(std::get<RunStarted>(page.events[0].body).run_id, "b");
  EXPECT_EQ(kind_of(page.events[0].body), EventKind::run_started);

  // No event 3 is ever published, so only shutdown can end the 60-second wait below.
  std::thread stopper([&] { journal.shutdown(); });
  EXPECT_TRUE(journal.since(2, 60s).events.empty());
  stopper.join();
}

// Notices follows the journal, runs each event through notice_for, and numbers the resulting
// notices on its own count, separate from event numbers. It keeps those notices for since and
// hands each one to the listener, possibly on another thread, so the test waits on a condition
// variable.
TEST(Notices, TheJournalNumbersKeepsAndHandsOnEachNoticeAsItHappens) {
  EventJournal events;
  std::mutex m;
  std::condition_variable changed;
  std::vector<Notice> heard;
  Notices notices(events, [] { return true; });
  notices.set_listener([&](const Notice& n) {
    std::lock_guard<std::mutex> lock(m);
    heard.push_back(n);
    changed.notify_all();
  });
  // Publishes, then blocks for up to 10 seconds until the listener has heard count notices. A
  // failed ASSERT inside this lambda returns only from the lambda.
  auto publish = [&](EventBody e, size_t count) {
    events.publish(std::move(e));
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return heard.size() == count; }));
  };
  publish(run_end_event("ad_finder", RunEnd::finished, 0), 1);
  // This is journal event 2, but it makes no notice, so the failure below becomes notice 2 while
  // being event 3.
  events.publish(RunStarted{"x", "poster"});  // not news: nothing is told
  publish(run_end_event("poster", RunEnd::failed, 3), 2);
  EXPECT_EQ(notices.last(), 2U);
  // since(n) returns notices numbered above n: since(1) gives only notice 2, since(0) gives both
  // and since(2) gives none.
  const std::vector<Notice> after_first = notices.since(1);
  ASSERT_EQ(after_first.size(), 1U);
  EXPECT_EQ(after_first[0].seq, 2U);
  EXPECT_EQ(after_first[0].words.title, "Poster failed");
  EXPECT_EQ(notices.since(0).size(), 2U);
  EXPECT_TRUE(notices.since(2).empty());
  events.shutdown();
  notices.shutdown();
  // heard is read under the same mutex the listener locks while appending.
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(heard[0].seq, 1U);
  EXPECT_EQ(heard[0].words.title, "Ad finder finished");
}

// Observations in, the link's one state out.
TEST(LinkState, IsDerivedFromEverythingTheLinkKnows) {
  // Starts from a default LinkFacts and applies one lambda, so each case sets only the facts that
  // differ from the defaults.
  const auto facts = [](auto change) {
    LinkFacts f;
    change(f);
    return f;
  };
  struct Case {
    const char* what;
    LinkFacts facts;
    LinkState state;
    std::optional<LinkReason> reason;
  } cases[] = {
      {"nothing started", LinkFacts{}, LinkState::down, std::nullopt},
      {"forwards up, launch building", facts([](LinkFacts& f) {
         f.wda_forward = true;
         f.wda_state = WdaState::starting;
         // Our launch still running with the forward up and the agent starting reads as starting,
         // with no reason.
         f.launch_ours = f.launch_running = true;
       }),
       LinkState::starting, std::nullopt},
      {"answering", facts([](LinkFacts& f) {
         f.wda_forward = true;
         f.wda_state = WdaState::ready;
         f.answering = true;
       }),
       LinkState::up, std::nullopt},
      {"answering while the phone listing timed out", facts([](LinkFacts& f) {
         f.wda_forward = true;
         f.wda_state = WdaState::ready;
         f.answering = true;
         // A timed-out phone listing does not outweigh an answer: the link stays up.
         f.listing = Listing::unknown;
       }),
       LinkState::up, std::nullopt},
      {"answering someone else's WebDriverAgent after our launch failed", facts([](LinkFacts& f) {
         // An answer wins even with a failure recorded and neither a forward nor a launch of ours.
         f.wda_state = WdaState::ready;
         f.failure = WdaFailure::generic;
         f.answering = true;
       }),
       LinkState::up, std::nullopt},
      {"launch exited before answering", facts([](LinkFacts& f) {
         f.wda_state = WdaState::failed;
         f.failure = WdaFailure::generic;
         // For a generic failure, a launch of ours that is no longer running reads as
         // launch_exited. The next case shows the same failure with the launch still running reads
         // as not_answering.
         f.launch_ours = true;
       }),
       LinkState::failed, LinkReason::launch_exited},
      {"launch still running past its time limit", facts([](LinkFacts& f) {
         f.wda_state = WdaState::failed;
         f.failure = WdaFailure::generic;
         f.launch_ours = f.launch_running = true;
       }),
       LinkState::failed, LinkReason::not_answering},
      {"xcodebuild could not be run", facts([](LinkFacts& f) {
         f.wda_state = WdaState::failed;
         f.failure = WdaFailure::generic;
         // A launch that could not be spawned at all reads as missing_program.
         f.spawn_failed = true;
       }),
       LinkState::failed, LinkReason::missing_program},
      {"signing failure", facts([](LinkFacts& f) {
         f.wda_state = WdaState::failed;
         f.failure = WdaFailure::signing;
         // A signing failure keeps its own reason even while the launch is still running.
         f.launch_ours = f.launch_running = true;
       }),
       LinkState::failed, LinkReason::signing},
      {"no device", facts([](LinkFacts& f) {
         f.wda_state = WdaState::failed;
         f.failure = WdaFailure::no_device;
         f.launch_ours = true;
       }),
       LinkState::failed, LinkReason::no_device},
      {"answered then silent", facts([](LinkFacts& f) {
         f.wda_forward = true;
         // Forward present but no answer reads as down with not_answering. The next case, without
         // the forward, reads as forward_missing instead.
         f.wda_state = WdaState::stopped;  // reconciled from ready
         f.launch_ours = f.launch_running = true;
         f.answering = false;
       }),
       LinkState::down, LinkReason::not_answering},
      {"the WebDriverAgent port's forward gone while the launch runs", facts([](LinkFacts& f) {
         f.wda_state = WdaState::stopped;
         f.launch_ours = f.launch_running = true;
         f.answering = false;
       }),
       LinkState::down, LinkReason::forward_missing},
      {"keep-alive waiting to launch again", facts([](LinkFacts& f) {
         f.wda_forward = true;
         f.launch_ours = true;
         // Keep-alive waiting reads as backing_off with launch_exited, even with no failure
         // recorded.
         f.keep_alive_on = f.keep_alive_waiting = true;
       }),
       LinkState::backing_off, LinkReason::launch_exited},
      {"a failed launch while keep-alive follows it", facts([](LinkFacts& f) {
         f.wda_state = WdaState::failed;
         f.failure = WdaFailure::no_device;
         f.launch_ours = true;
         // With keep-alive on and no give-up, a failure turns into backing_off but keeps the
         // failure's own reason.
         f.keep_alive_on = true;
       }),
       LinkState::backing_off, LinkReason::no_device},
      {"keep-alive gave up", facts([](LinkFacts& f) {
         f.wda_state = WdaState::failed;
         f.failure = WdaFailure::signing;
         f.launch_ours = true;
         f.keep_alive_on = true;
         // A give-up reason overrides the failure: the state becomes given_up with the matching
         // LinkReason.
         f.given_up = GiveUpReason::signing;
       }),
       LinkState::given_up, LinkReason::signing},
      {"keep-alive gave up for a missing project", facts([](LinkFacts& f) {
         f.keep_alive_on = true;
         // Giving up needs no failure facts at all.
         f.given_up = GiveUpReason::missing_project;
       }),
       LinkState::given_up, LinkReason::missing_project},
      {"nothing started and the listing answered without the phone",
       facts([](LinkFacts& f) { f.listing = Listing::not_listed; }), LinkState::down,
       LinkReason::no_device},
  };
  for (const Case& c : cases) {
    // LinkView compares the state and the reason together.
    EXPECT_EQ(derive_link(c.facts), (LinkView{c.state, c.reason})) << c.what;
  }
}

}  // namespace
}  // namespace tavro
