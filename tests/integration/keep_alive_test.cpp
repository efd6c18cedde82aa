// The phone link's keep-alive watch against the simulated rig: the stand-ins are killed, frozen
// or made to fail with real signals and scenario files, and the watch brings back what it may.
#include "link/keep_alive.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "health/probes.hpp"
#include "platform/process.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

constexpr const char* kUdid = testing::SIM_UDID;
constexpr const char* kXcodebuild = "sim/bin/xcodebuild";
constexpr auto kLong = 40s;  // a generous limit for a launch or two on a busy machine

using testing::quick_timings;

// The wait ceiling is four times the first wait, so the waits double and then stay at the ceiling;
// for example, 50 ms gives waits of 50, 100, 200 and 200 ms, and a first wait of 1 s announces a
// next wait of 2 s, as the tests below expect.
KeepAliveTimings watch_timings(milliseconds first_wait) {
  KeepAliveTimings t;
  t.poll = 20ms;
  t.silence_limit = 3s;  // longer than a forward's stand-in takes to start on a busy machine
  t.first_wait = first_wait;
  t.longest_wait = 4 * first_wait;
  // An hour of health never passes inside a test, so the attempt count carries on between failures
  // unless a test sets a shorter reset_after.
  t.reset_after = 1h;
  return t;
}

class KeepAliveLink : public ::testing::Test, protected testing::SimRig {
 protected:
  std::shared_ptr<LiveLog> log = std::make_shared<LiveLog>();
  // Built with quick_timings here; fresh_link rebuilds it when a test needs other launch timings.
  std::unique_ptr<WdaLaunch> launch = std::make_unique<WdaLaunch>(quick_timings(), log, nullptr);
  std::unique_ptr<PortForwards> forwards = std::make_unique<PortForwards>(log, nullptr);
  std::unique_ptr<KeepAlive> watch;  // after the launch and forwards: it goes first

  // Every test starts with launches that come up ready; tests that need another behaviour call
  // scenario again before launching.
  void SetUp() override { scenario(R"({"behaviour": "ready", "delay": 0.2})"); }

  // TearDown runs even after an ASSERT has ended the test body, so the children are stopped and
  // the ports freed whatever happened.
  void TearDown() override { fresh_link(); }

  // The watch and everything the link started ended, and a new launch and forwards in place.
  void fresh_link(SupervisionTimings timings = quick_timings()) {
    // The watch is shut down before the launch and forwards, so it cannot see them end and start
    // them again.
    if (watch) watch->shutdown();
    launch->shutdown();
    forwards->shutdown();
    // Leave the fixed ports free for the next test.
    EXPECT_TRUE(eventually([] { return child_of_ours("sim/bin/") == 0; }));
    // The watch is dropped before the launch and forwards it was built on are replaced.
    watch.reset();
    // A new log, so log_text and watch_lines show only what followed this point.
    log = std::make_shared<LiveLog>();
    launch = std::make_unique<WdaLaunch>(timings, log, nullptr);
    forwards = std::make_unique<PortForwards>(log, nullptr);
  }

  // Each call makes a new watch with an empty snapshot, so attempt numbers and counts start again;
  // any old watch is shut down before it is replaced.
  void start_watch(KeepAliveTimings timings, bool on = true) {
    if (watch) watch->shutdown();
    watch = std::make_unique<KeepAlive>(
        *launch, *forwards, log,
        [this] {
          // Asked for each time a target is needed, it always gives the rig's project folder and
          // phone.
          return WdaTarget{wda_dir, kUdid};
        },
        nullptr, timings);
    watch->set_enabled(on);
  }

  // Both must hold: the launch's own state says ready, and WebDriverAgent actually answers.
  bool wda_up() const { return launch->snapshot().state == WdaState::ready && wda_responding(); }
  bool forwards_up() const {
    // No forward has been reported ended, and a live child runs each of the two forwards, on 8100
    // and 9100.
    return forwards->ended().empty() && child_of_ours("sim/bin/iproxy 8100") > 0 &&
           child_of_ours("sim/bin/iproxy 9100") > 0;
  }

  // The forwards and a WebDriverAgent that answers through them, started as the user does.
  void link_up() {
    ASSERT_TRUE(forwards->start(WdaTarget{wda_dir, kUdid}).ok());
    // WebDriverAgent is started through the watch, as the user's Start is, so the watch takes
    // charge of it.
    ASSERT_TRUE(watch->start_wda().ok());
    ASSERT_TRUE(eventually([&] { return wda_up() && forwards_up(); }, kLong)) << log_text();
  }

  // A child this test process started whose command line holds `pattern` (never another
  // program's), or 0. Asked of the system's process table: a pgrep naming the pattern would
  // itself look like a forward to the manager's own listing.
  static pid_t child_of_ours(const std::string& pattern) {
    // Only this process's children are searched, so an xcodebuild or forward run by anything else
    // is never matched.
    for (const pid_t pid : testing::children_of(::getpid())) {
      const auto facts = testing::process_facts(pid);
      // A killed child that has not been reaped still lists as a child; skipping zombies keeps it
      // from counting as running.
      if (facts && !facts->zombie && facts->command_line.find(pattern) != std::string::npos) {
        return pid;
      }
    }
    // 0 means none matched; no child has pid 0.
    return 0;
  }

  static void signal_child(const std::string& pattern, int sig) {
    const pid_t pid = child_of_ours(pattern);
    // An ASSERT in a helper returns only from the helper: the test is marked failed but carries
    // on.
    ASSERT_GT(pid, 0) << "no child runs " << pattern;
    ::kill(pid, sig);
  }

  KeepAliveSnapshot wait_for_attempts(size_t count) {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // the caller checks the size itself.
    EXPECT_TRUE(eventually([&] { return watch->snapshot().attempts.size() >= count; }, kLong))
        << "attempts: " << watch->snapshot().attempts.size();
    // The snapshot may already hold more than `count` attempts.
    return watch->snapshot();
  }

  // The watch has looked at the link `n` more times: whatever it was going to do, it did.
  KeepAliveSnapshot after_passes(uint64_t n) {
    // Counted from the current pass, so `n` means n further looks, whatever has passed before.
    const uint64_t from = watch->snapshot().passes;
    EXPECT_TRUE(eventually([&] { return watch->snapshot().passes >= from + n; }, kLong));
    return watch->snapshot();
  }

  std::string log_text() const {
    std::string out;
    for (const auto& e : log->since(0)) {
      // rfind with position 0 is a starts-with test: app lines and the command lines beginning "$
      // " are kept for failure messages.
      if (e.src == LogSource::app || e.text.rfind("$ ", 0) == 0) out += e.text + "\n";
    }
    return out;
  }

  std::vector<std::string> watch_lines() const {
    std::vector<std::string> out;
    for (const auto& e : log->since(0)) {
      if (e.src == LogSource::app && e.text.rfind("[keep-alive]", 0) == 0) out.push_back(e.text);
    }
    return out;
  }
};

TEST_F(KeepAliveLink, WhatGoesDownComesBackWithoutTheUser) {
  struct Case {
    const char* what;
    std::string pattern;  // the child that goes down
    int sig;
    RestartCause cause;
    const char* line;
  } cases[] = {
      {"xcodebuild killed", kXcodebuild, SIGKILL, RestartCause::xcodebuild_exited,
       "[keep-alive] xcodebuild exited \u2014 launching again (attempt 1, next wait 2 s)"},
      {"a forward killed", "sim/bin/iproxy 8100", SIGKILL, RestartCause::forward_ended,
       "[keep-alive] the port forward on 8100 ended \u2014 starting it again (attempt 1, next "
       "wait 2 s)"},
      // Frozen, WebDriverAgent still takes connections but never answers.
      {"WebDriverAgent frozen", kXcodebuild, SIGSTOP, RestartCause::wda_silent,
       "[keep-alive] WebDriverAgent stopped answering \u2014 launching again (attempt 1, next "
       "wait 2 s)"},
  };
  start_watch(watch_timings(1s));
  link_up();
  for (const auto& c : cases) {
    // A fresh watch per case restarts the count at attempt 1. The link is still up from the
    // previous case, whose end waited for it.
    start_watch(watch_timings(1s));
    // The log runs across cases, so only the one new watch line is looked for.
    const size_t lines_before = watch_lines().size();
    // Kept to show afterwards that a different process took its place.
    const pid_t before = child_of_ours(c.pattern);
    signal_child(c.pattern, c.sig);
    const KeepAliveSnapshot s = wait_for_attempts(1);
    ASSERT_EQ(s.attempts.size(), 1U) << c.what;
    EXPECT_EQ(s.attempts[0].cause, c.cause) << c.what;
    EXPECT_EQ(s.attempts[0].number, 1) << c.what;
    // With a first wait of 1 s, the first attempt waits at least that long.
    EXPECT_GE(s.attempts[0].waited, 1s) << c.what << ": the first attempt waits";
    EXPECT_EQ(s.attempts_today, 1) << c.what;
    EXPECT_EQ(s.last_cause, c.cause) << c.what;
    EXPECT_TRUE(s.last_restart.has_value()) << c.what;
    EXPECT_TRUE(eventually([&] { return wda_up() && forwards_up(); }, kLong)) << c.what << "\n"
                                                                              << log_text();
    EXPECT_NE(child_of_ours(c.pattern), before) << c.what << ": a new one runs";
    const auto lines = watch_lines();
    ASSERT_EQ(lines.size(), lines_before + 1) << c.what << "\n" << log_text();
    EXPECT_EQ(lines.back(), c.line);
    // Five further passes with no second attempt show that a link that is back is left alone.
    EXPECT_EQ(after_passes(5).attempts.size(), 1U) << c.what << ": once back, left alone";
  }
}

TEST_F(KeepAliveLink, ALaunchThatNeverAnswersIsTriedAgainOnALengtheningSchedule) {
  // Launches hang, and with a 300 ms launch timeout each one is judged not up quickly.
  scenario(R"({"behaviour": "hang", "delay": 0.1})");
  SupervisionTimings launches = quick_timings();
  launches.wda_timeout = 300ms;
  // The fixture's launch was built with quick_timings, so it must be rebuilt to use the shorter
  // timeout.
  fresh_link(launches);
  start_watch(watch_timings(50ms));  // waits 50, 100, 200, then 200 ms at most
  ASSERT_TRUE(watch->start_wda().ok());
  const KeepAliveSnapshot s = wait_for_attempts(5);
  // The waits double from 50 ms and stop at the 200 ms ceiling; next[i] is the wait announced
  // after attempt i, which is always the following entry of waits.
  const milliseconds waits[] = {50ms, 100ms, 200ms, 200ms, 200ms};
  const milliseconds next[] = {100ms, 200ms, 200ms, 200ms, 200ms};
  for (size_t i = 0; i < 5; ++i) {
    const KeepAliveAttempt& a = s.attempts[i];
    EXPECT_EQ(a.cause, RestartCause::wda_not_up) << i;
    EXPECT_EQ(a.number, static_cast<int>(i) + 1);
    EXPECT_EQ(a.wait.count(), waits[i].count()) << "attempt " << a.number;
    // No attempt comes before its wait has run out.
    EXPECT_GE(a.waited.count(), a.wait.count()) << "attempt " << a.number << " came early";
    EXPECT_EQ(a.next_wait.count(), next[i].count()) << "attempt " << a.number;
    if (i > 0) {
      EXPECT_GE(a.at, s.attempts[i - 1].at);
    }
  }
  const auto lines = watch_lines();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            "[keep-alive] WebDriverAgent did not come up \u2014 launching again (attempt 1, next "
            "wait 100 ms)");
  EXPECT_EQ(lines[1],
            "[keep-alive] WebDriverAgent did not come up \u2014 launching again (attempt 2, next "
            "wait 200 ms)");
  // Each of the five attempts launched again, so at least five launches are counted.
  EXPECT_GE(s.launch_attempts, 5);
}

TEST_F(KeepAliveLink, HealthLongEnoughStartsTheCountAgain) {
  struct Case {
    milliseconds reset_after;
    int second_number;
    milliseconds second_wait;
  } cases[] = {{200ms, 1, 100ms}, {1h, 2, 200ms}};
  start_watch(watch_timings(100ms));
  link_up();
  for (const auto& c : cases) {
    KeepAliveTimings t = watch_timings(100ms);
    t.reset_after = c.reset_after;
    start_watch(t);
    signal_child(kXcodebuild, SIGKILL);
    wait_for_attempts(1);
    ASSERT_TRUE(eventually([&] { return wda_up(); }, kLong));
    if (c.second_number == 1) {
      // This waits for the reset to be seen before the second kill; otherwise the kill could come
      // within the 200 ms and find the count unchanged.
      EXPECT_TRUE(eventually([&] { return watch->snapshot().launch_attempts == 0; }, kLong));
    }
    signal_child(kXcodebuild, SIGKILL);
    const KeepAliveSnapshot s = wait_for_attempts(2);
    EXPECT_EQ(s.attempts[1].number, c.second_number) << c.reset_after.count();
    EXPECT_EQ(s.attempts[1].wait.count(), c.second_wait.count()) << c.reset_after.count();
    ASSERT_TRUE(eventually([&] { return wda_up(); }, kLong));
  }
}

TEST_F(KeepAliveLink, NothingIsStartedAgainWhenSwitchedOffOrStoppedByTheUser) {
  struct Case {
    const char* what;
    bool switched_off;
  } cases[] = {{"switched off", true}, {"stopped by the user", false}};
  // Nothing here restarts a forward: a short silence limit lets a wrongly watched launch show.
  KeepAliveTimings t = watch_timings(100ms);
  t.silence_limit = 300ms;
  for (const auto& c : cases) {
    start_watch(t);
    link_up();
    if (c.switched_off) {
      // Switched off before anything goes down, so the watch never sees a failure while it is on.
      watch->set_enabled(false);
      signal_child(kXcodebuild, SIGKILL);
      // A forward is killed as well, to show that it too is left down.
      signal_child("sim/bin/iproxy 9100", SIGKILL);
    } else {
      signal_child(kXcodebuild, SIGKILL);  // the watch may have seen it go before the Stop
      ASSERT_TRUE(watch->stop_wda().ok());
    }
    // Well past the silence limit and the first wait: an attempt would have come by now.
    const KeepAliveSnapshot s = after_passes(60);
    EXPECT_TRUE(s.attempts.empty()) << c.what;
    EXPECT_EQ(child_of_ours(kXcodebuild), 0) << c.what;
    EXPECT_FALSE(wda_responding()) << c.what;
    EXPECT_TRUE(watch_lines().empty()) << c.what;
    if (c.switched_off) {
      // Only the killed forward is reported ended; the one on 8100 still runs.
      EXPECT_EQ(forwards->ended(), std::vector<int>{9100});
      watch->set_enabled(true);  // switched on again, it brings back what it may
    } else {
      EXPECT_TRUE(watch->start_wda().ok());  // the next Start watches again
      ASSERT_TRUE(eventually([&] { return wda_up(); }, kLong));
      // Killed after the user's new Start, so the attempt expected below comes from this watched
      // run.
      signal_child(kXcodebuild, SIGKILL);
    }
    EXPECT_TRUE(eventually([&] { return wda_up() && forwards_up(); }, kLong)) << c.what;
    EXPECT_FALSE(watch->snapshot().attempts.empty()) << c.what;
    // Each case ends with a fresh link, since the next case's link_up starts forwards again on the
    // same ports.
    fresh_link();
  }
}

TEST_F(KeepAliveLink, GivesUpWhereWaitingDoesNotHelpUntilTheNextStart) {
  const std::string project = wda_dir + "/WebDriverAgent.xcodeproj";
  struct Case {
    const char* what;
    std::function<void()> break_it, mend_it;
    GiveUpReason reason;
    // 1 where a launch was tried and its failure showed the reason; 0 where the reason is found
    // before anything is launched.
    size_t attempts;
    std::string detail;
  };
  // Optional, so the PATH override begins in break_it and ends in mend_it, inside the loop rather
  // than at this scope's end.
  std::optional<ScopedEnv> no_xcode;
  const Case cases[] = {
      {"signing", [&] { scenario(R"({"behaviour": "signing", "delay": 0.1})"); },
       [&] { scenario(R"({"behaviour": "ready", "delay": 0.1})"); }, GiveUpReason::signing, 1,
       "WebDriverAgent's signing failed \u2014 re-sign it in Signing, then start it again."},
      {"no phone", [&] { scenario(R"({"behaviour": "no_destination", "delay": 0.1})"); },
       [&] { scenario(R"({"behaviour": "ready", "delay": 0.1})"); }, GiveUpReason::no_device, 1,
       "The iPhone is not connected \u2014 plug it in, unlock it and tap Trust, then start "
       "WebDriverAgent again."},
      {"project gone", [&] { std::filesystem::remove_all(project); },
       [&] { std::filesystem::create_directories(project); }, GiveUpReason::missing_project, 0,
       "The WebDriverAgent project is missing at " + project +
           " \u2014 choose its folder in Settings, then start it again."},
      {"xcodebuild gone", [&] { no_xcode.emplace("PATH", "/usr/bin:/bin"); },
       [&] { no_xcode.reset(); }, GiveUpReason::missing_program, 0,
       "xcodebuild was not found \u2014 install Xcode, then start WebDriverAgent again."},
  };
  {
    // If xcodebuild could still be found with this bare PATH, the "xcodebuild gone" case could not
    // break anything. The override ends with the block.
    ScopedEnv bare("PATH", "/usr/bin:/bin");
    ASSERT_FALSE(locate_program("xcodebuild").has_value()) << "installed where PATH cannot hide it";
  }
  start_watch(watch_timings(100ms));
  link_up();
  for (const auto& c : cases) {
    start_watch(watch_timings(100ms));
    c.break_it();
    // The kill makes the watch launch again into whatever break_it has broken.
    signal_child(kXcodebuild, SIGKILL);
    EXPECT_TRUE(eventually([&] { return watch->snapshot().given_up.has_value(); }, kLong))
        << c.what;
    // Thirty more passes show that no attempt follows the giving up.
    const KeepAliveSnapshot s = after_passes(30);
    EXPECT_EQ(s.given_up, c.reason) << c.what;
    EXPECT_EQ(s.given_up_detail, c.detail);
    EXPECT_EQ(s.attempts.size(), c.attempts) << c.what << ": no attempts after giving up";
    EXPECT_EQ(watch_lines().back(), "[keep-alive] giving up: " + c.detail);

    c.mend_it();
    // The user's Start clears the giving up, and the watch takes charge again.
    ASSERT_TRUE(watch->start_wda().ok()) << c.what;
    EXPECT_TRUE(eventually([&] { return wda_up() && !watch->snapshot().given_up; }, kLong))
        << c.what << ": the user's Start watches afresh";
  }
}

}  // namespace
}  // namespace tavro
