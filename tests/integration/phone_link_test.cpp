// The port forwards, the WebDriverAgent launch, the dashboard status and the preview against
// the simulated rig: real iproxy and xcodebuild stand-ins, real sockets on 8100 and 9100.
#include "link/phone_link.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/base64.hpp"
#include "bridge/encode_link.hpp"
#include "bridge/operations.hpp"
#include "bridge/result.hpp"
#include "core/api.hpp"
#include "health/probes.hpp"
#include "platform/activity.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "supervision/preview.hpp"
#include "support/sim_rig.hpp"
#include "support/socket_client.hpp"
#include "support/temp_dir.hpp"
#include "support/three_phones.hpp"
#include "support/wait.hpp"

namespace tavro {
namespace {

// The states as the page reads them.
std::string text(WdaState state) {
  // Converting the enum through the WDA_STATES table lets each assertion compare against a plain
  // literal such as "ready" or "failed".
  return std::string(wire_text(WDA_STATES, state));
}
std::string text(LinkState state) {
  return std::string(wire_text(LINK_STATES, state));
}
// An absent failure kind maps to std::nullopt rather than a string, so a launch with no recorded
// kind compares equal to std::nullopt.
std::optional<std::string> text(std::optional<WdaFailure> kind) {
  if (!kind) return std::nullopt;
  return std::string(wire_text(WDA_FAILURES, *kind));
}

using namespace std::chrono_literals;
using testing::eventually;
using testing::RawClient;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Every single-phone test addresses the rig's simulated phone by this one UDID; the echoed launch
// command and the phone listing are both checked against it.
constexpr const char* kUdid = testing::SIM_UDID;

// Each test gets the simulated rig (its work folder, wda_dir and scenario file) plus a fresh
// PhoneLink whose events are recorded in order; TearDown shuts the link down and kills whatever
// was started as another program's.
class PhoneLinkOnRig : public ::testing::Test, protected testing::SimRig {
 protected:
  // Shared with the link; tests read entries back with since(n), where n skips entries already
  // logged, e.g. since(2) starts after the two forward lines.
  std::shared_ptr<LiveLog> log = std::make_shared<LiveLog>();
  std::unique_ptr<PhoneLink> link;
  std::vector<LinkEvent> heard;  // what the link told, in order
  // Mutable so the const states_heard can lock it; it guards heard against the event callback,
  // which may fire while a test is reading.
  mutable std::mutex heard_mutex;
  // Kept so TearDown can SIGKILL their process groups, leaving 8100 and 9100 free even though the
  // link never owned these processes.
  std::vector<std::shared_ptr<Process>> foreign;  // started "by another program"

  void SetUp() override {
    // Default scenario: WebDriverAgent answers after 0.3 s. Tests needing a failure or a hang
    // overwrite the scenario before launching.
    scenario(R"({"behaviour": "ready", "delay": 0.3})");
    new_link();
  }

  void new_link() {
    // Resetting first destroys the old link before the new one is constructed; plain assignment
    // would destroy it only afterwards, with both alive at once.
    link.reset();
    link = std::make_unique<PhoneLink>(
        testing::quick_timings(), log,
        [this] {
          // The target callback always yields the rig's wda_dir and the fixed UDID.
          return WdaTarget{wda_dir, kUdid};
        },
        [this](const LinkEvent& e) {
          // Appending under the mutex keeps events in the order the link told them.
          std::lock_guard<std::mutex> lock(heard_mutex);
          heard.push_back(e);
        });
  }

  // The link's states in the order it told them.
  std::vector<std::string> states_heard() const {
    std::lock_guard<std::mutex> lock(heard_mutex);
    std::vector<std::string> out;
    for (const auto& e : heard) {
      // Only LinkChanged events count, so the result is the sequence of new states, e.g.
      // {"starting", "up"}.
      if (const auto* changed = std::get_if<LinkChanged>(&e)) {
        out.emplace_back(wire_text(LINK_STATES, changed->state));
      }
    }
    return out;
  }

  // Takes a fresh snapshot on every call, so polling loops see the launch state move.
  LaunchSnapshot launch() const { return link->snapshot().launch; }

  // The status probes as if WebDriverAgent did (or did not) answer.
  static PhoneHealth probed(bool wda) {
    // Only wda is set; every other field keeps its default. This lets observe() be fed a probe
    // answer without running a real probe.
    PhoneHealth h;
    h.wda = wda;
    return h;
  }

  void TearDown() override {
    // Stops what this link started before foreign processes are killed.
    link->shutdown();
    // Signalling the whole group also kills children of those programs.
    for (auto& p : foreign) p->signal_group(SIGKILL);
    // Leave the fixed ports free for the next test.
    EXPECT_TRUE(eventually([] { return !port_forwarded(8100) && !port_forwarded(9100); }));
  }

  // Output is discarded. The pointer is returned so a test can poll whether the program still
  // runs.
  std::shared_ptr<Process> start_foreign(std::vector<std::string> argv) {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.output = OutputMode::discard;
    foreign.push_back(Process::spawn(o));
    return foreign.back();
  }

  std::vector<std::string> app_lines() const {
    std::vector<std::string> out;
    // Keeps only the link's own LogSource::app notes, such as "[iproxy 8100 8100 started]",
    // leaving out process output like the wda source.
    for (const auto& e : log->since(0)) {
      if (e.src == LogSource::app) out.push_back(e.text);
    }
    return out;
  }

  // What holds the phone's ports and which forwards run, for a failure message.
  static bool accepts_connections(uint16_t port) {
    try {
      // Constructing the client is the connection attempt; any exception from it counts as nothing
      // listening on the port.
      RawClient client(port);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  static std::string port_holders() {
    std::string out;
    // Runs pgrep for iproxy and ss for listeners on 8100 and 9100, each limited to 5 s. A command
    // that throws adds its error text instead, so a message is always produced.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"pgrep", "-af", "iproxy"},
          std::vector<std::string>{"ss", "-ltnp", "( sport = :8100 or sport = :9100 )"}}) {
      try {
        out += run_command(argv, 5s).output;
      } catch (const std::exception& e) {
        out += std::string(e.what()) + "\n";
      }
    }
    return out;
  }

  LaunchSnapshot wait_for_state(const std::string& state, std::chrono::milliseconds limit = 10s) {
    // The result of eventually is ignored here; on timeout the current snapshot is still returned,
    // and the caller's assertions on it report the mismatch. The default limit is 10 s.
    eventually([&] { return text(launch().state) == state; }, limit);
    return launch();
  }
};

TEST_F(PhoneLinkOnRig, ComesUpAnswersAndShutsDown) {
  // The first start launches both forwards, 8100 and 9100, logging one app line each.
  EXPECT_EQ(outcome_result(link->start_forwards()), ok_result());
  EXPECT_EQ(app_lines(),
            (std::vector<std::string>{"[iproxy 8100 8100 started]", "[iproxy 9100 9100 started]"}));
  ASSERT_TRUE(eventually([] { return iproxy_running(); }));
  // With iproxy already running, a second start succeeds with a note and starts nothing;
  // port_holders explains a mismatch.
  EXPECT_EQ(outcome_result(link->start_forwards()), ok_note("iproxy already running"))
      << port_holders();
  EXPECT_EQ(app_lines().size(), 2U) << "nothing more is logged";

  EXPECT_EQ(outcome_result(link->start_wda_at(wda_dir, kUdid)), ok_result());
  // The entry just after the two forward lines is the echoed xcodebuild command from the wda
  // source, with DerivedData under wda_dir for this phone.
  const auto launch_lines = log->since(2);
  ASSERT_FALSE(launch_lines.empty());
  const auto& first = launch_lines.front();
  EXPECT_EQ(first.src, LogSource::wda);
  EXPECT_NE(first.text.find("-scheme WebDriverAgentRunner -destination id=" + std::string(kUdid) +
                            " -derivedDataPath " + wda_dir + "/DerivedData test"),
            std::string::npos);
  // A launch while one is in flight is refused with wda_build_running instead of running a second
  // xcodebuild.
  EXPECT_EQ(outcome_result(link->start_wda_at(wda_dir, kUdid)),
            error_result("WebDriverAgent build is already running.", ErrorCode::wda_build_running));
  // Ready is reached only after the rig's 0.3 s delay, so it is polled rather than expected at
  // once.
  const LaunchSnapshot ready = wait_for_state("ready");
  EXPECT_EQ(ready.error, std::nullopt);
  EXPECT_EQ(app_lines().back(), "[WebDriverAgent is up on port 8100]");

  // The probe reports the listing, WebDriverAgent and iproxy separately, and all three must hold
  // at this point.
  const PhoneHealth health = probe_phone_health(kUdid);
  EXPECT_EQ(phone_listing_json(health.phone),
            (Json{{"ok", true}, {"detail", "connected"}, {"found", Json::array({kUdid})}}));
  EXPECT_TRUE(health.wda);
  EXPECT_TRUE(health.iproxy);

  // The rig changes the screen between frames, so two captures differ. Each must be a PNG data
  // URI.
  const std::string a = capture_wda_screenshot();
  const std::string b = capture_wda_screenshot();
  EXPECT_EQ(a.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0U) << a.substr(0, 40);
  EXPECT_NE(a, b) << "the phone's screen changes between frames";

  // stop_wda sets "stopped" before returning, while the process's end is only waited for
  // afterwards.
  EXPECT_EQ(outcome_result(link->stop_wda()), ok_result());
  EXPECT_EQ(text(launch().state), "stopped");
  EXPECT_TRUE(eventually([] { return !wda_responding(); }));
  // Shutdown after the stop ends the forwards too.
  link->shutdown();
  EXPECT_TRUE(eventually([] { return !iproxy_running(); }));
}

TEST_F(PhoneLinkOnRig, StartBringsUpTheForwardsThenTheLaunchAndTheLinkComesUp) {
  EXPECT_EQ(text(LinkState::down), "down");
  ASSERT_EQ(outcome_result(link->start()), ok_result());
  // The forwards first, then the launch, each logged as it starts.
  std::vector<std::string> starts;
  for (const auto& e : log->since(0)) {
    // The launch is logged as a "$ " command line and the forwards as "[iproxy" lines; every other
    // line is ignored.
    if (e.text.rfind("[iproxy", 0) == 0 || e.text.rfind("$ ", 0) == 0) {
      starts.push_back(e.text);
    }
  }
  ASSERT_EQ(starts.size(), 3U) << ::testing::PrintToString(starts);
  EXPECT_EQ(starts[0], "[iproxy 8100 8100 started]");
  EXPECT_EQ(starts[1], "[iproxy 9100 9100 started]");
  EXPECT_NE(starts[2].find("xcodebuild"), std::string::npos);
  // "up" needs both forwards and a ready launch, so it is polled for up to the default limit.
  ASSERT_TRUE(eventually([&] { return link->snapshot().view.state == LinkState::up; }))
      << text(link->snapshot().view.state);
  EXPECT_EQ(states_heard(), (std::vector<std::string>{"starting", "up"}));
  const LinkSnapshot up = link->snapshot();
  EXPECT_TRUE(up.wda_forward);
  EXPECT_TRUE(up.stream_forward);
  EXPECT_EQ(up.view.reason, std::nullopt);
  // A second start finds both under way.
  EXPECT_EQ(outcome_result(link->start()),
            ok_note("iproxy already running; WebDriverAgent build is already running."));
  // The duplicate start told no new link state.
  EXPECT_EQ(states_heard().size(), 2U);
}

TEST_F(PhoneLinkOnRig, StartStartsNothingWithoutThePhone) {
  // The scenario file is rewritten with an empty device list, so the phone check fails before any
  // forward or launch starts.
  write_text(work / "scenario.json", R"({"devices": [], "wda": {"behaviour": "ready"}})");
  EXPECT_EQ(outcome_result(link->start()),
            error_result("The iPhone " + std::string(kUdid) +
                             " is not connected \u2014 plug it in, unlock it and tap Trust.",
                         ErrorCode::phone_not_listed));
  // The refusal happens before anything is logged, which is why since(0) is empty.
  EXPECT_TRUE(log->since(0).empty()) << "no forward and no launch was started";
  EXPECT_EQ(text(link->snapshot().view.state), "down");
}

TEST_F(PhoneLinkOnRig, AnswersTheLinkStateThroughEveryFailureAndStop) {
  // The launch fails as if no destination matched the UDID.
  scenario(R"({"behaviour": "no_destination", "delay": 0.2})");
  link->start_forwards();
  ASSERT_TRUE(link->start_wda().ok());
  // The link reads "failed" with reason no_device rather than a generic failure.
  ASSERT_TRUE(eventually([&] { return text(link->snapshot().view.state) == "failed"; }));
  EXPECT_EQ(link->snapshot().view.reason, LinkReason::no_device);
  // Stopping a failed launch returns the link to "down", which is told as a third change.
  ASSERT_TRUE(link->stop_wda().ok());
  EXPECT_EQ(text(link->snapshot().view.state), "down");
  EXPECT_EQ(states_heard(), (std::vector<std::string>{"starting", "failed", "down"}));
  std::lock_guard<std::mutex> lock(heard_mutex);
  // heard is indexed directly, so this relies on no other event kind arriving between "starting"
  // and "failed"; the ASSERT catches it otherwise.
  const auto* failed = std::get_if<LinkChanged>(&heard[1]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->was, LinkState::starting);
  EXPECT_EQ(failed->detail, "iPhone not connected \u2014 plug it in, unlock it, and tap Trust.");
}

// Keep-alive's give-up reaches the desktop notices as it happens: nothing asks for the status.
TEST_F(PhoneLinkOnRig, AGiveUpIsToldWithoutAnyoneLooking) {
  // The fixture's link is shut down so it holds nothing while the Api builds its own link for the
  // same phone.
  link->shutdown();
  scenario(R"({"behaviour": "no_destination", "delay": 0.2})");
  // The control file switches keep-alive on. The Api reads it when constructed, as the next
  // assertion checks.
  write_text(work / ".tavro_control.json",
             Json{{"wda_dir", wda_dir}, {"udid", kUdid}, {"keep_alive", true}}.dump());
  KeepAliveTimings watch;
  // A 20 ms poll lets keep-alive notice the failure and give up within the test's wait.
  watch.poll = 20ms;
  Api api(work / ".tavro_control.json", work.path(), testing::quick_timings(), {0}, {}, watch);
  ASSERT_TRUE(api.link().snapshot().keep_alive.on);
  ASSERT_TRUE(api.link().start_wda().ok());
  ASSERT_TRUE(eventually([&] { return api.notices().last() >= 1; }));
  const std::vector<Notice> told = api.notices().since(0);
  // Exactly one notice: the give-up. The failed launch that keep-alive retries produces none.
  ASSERT_EQ(told.size(), 1U) << "the failed launch itself is not news while keep-alive tries";
  EXPECT_EQ(told[0].words.title, "Keep-alive stopped trying");
  // The notice follows the give-up event; the link's own change comes right after it, from the
  // keep-alive's thread, so it is waited for rather than assumed already there.
  const auto kinds_heard = [&] {
    std::vector<std::string> kinds;
    for (const Event& e : api.events().since(0, 0ms).events) {
      kinds.emplace_back(wire_text(EVENT_KINDS, kind_of(e.body)));
      if (const auto* c = std::get_if<LinkChanged>(&e.body)) kinds.back() += ":" + text(c->state);
    }
    return kinds;
  };
  // The list is polled until all four events arrive, because the last link change comes from the
  // keep-alive's thread.
  EXPECT_TRUE(eventually([&] { return kinds_heard().size() >= 4; }));
  EXPECT_EQ(kinds_heard(),
            (std::vector<std::string>{"link_changed:starting", "link_changed:backing_off",
                                      "keep_alive_gave_up", "link_changed:given_up"}));
  api.shutdown();
}

TEST_F(PhoneLinkOnRig, LeavesForwardsAndLaunchesOfOtherProgramsAlone) {
  // Activity holds left by an earlier test would spoil the count checked below.
  ASSERT_TRUE(eventually([] { return activity_holds() == 0; }))
      << "a child of an earlier test is still supervised";
  // A foreign forward on 9100, started with the same arguments the link itself would use.
  start_foreign({"iproxy", "9100", "9100"});
  // Listening, not merely listed: a process listing taken while a script's interpreter is still
  // replacing its launcher can miss it for a moment, and the manager would then start its own.
  ASSERT_TRUE(eventually([] { return accepts_connections(9100); })) << port_holders();
  ASSERT_TRUE(port_forwarded(9100));
  // 9100 is already held, so only 8100 is started. The result is still plain ok because one
  // forward did start.
  EXPECT_EQ(outcome_result(link->start_forwards()), ok_result());
  EXPECT_EQ(app_lines(), std::vector<std::string>{"[iproxy 8100 8100 started]"});
  ASSERT_TRUE(eventually([] { return port_forwarded(8100); }));
  // Only the forward this link started takes a hold on system activity.
  EXPECT_EQ(activity_holds(), 1) << "our running forward holds the system activity, theirs not";

  // The foreign xcodebuild brings WebDriverAgent up without the link's involvement.
  start_foreign({"xcodebuild", "-project", wda_dir + "/WebDriverAgent.xcodeproj", "-scheme",
                 "WebDriverAgentRunner", "-destination", std::string("id=") + kUdid, "test"});
  ASSERT_TRUE(eventually([] { return wda_responding(); }));
  // Finding WebDriverAgent already responding, the link starts nothing but still records the
  // launch as ready.
  EXPECT_EQ(outcome_result(link->start_wda_at(wda_dir, kUdid)), ok_note("WDA already responding"));
  EXPECT_EQ(text(launch().state), "ready");

  // Shutdown ends only what the link started: 8100 goes, while the foreign 9100 forward and
  // xcodebuild stay.
  link->shutdown();
  EXPECT_TRUE(eventually([] { return !port_forwarded(8100); }));
  EXPECT_TRUE(port_forwarded(9100)) << "the other program's forward keeps running";
  EXPECT_FALSE(foreign.back()->poll().has_value()) << "and so does its launch";
  EXPECT_TRUE(eventually([] { return activity_holds() == 0; })) << "our forward has ended";
}

TEST_F(PhoneLinkOnRig, LaunchFailuresAreClassified) {
  // Each case pairs a scenario with the exact error text and the failure kind the launch must
  // report.
  struct Case {
    const char* wda;
    const char* error;
    const char* kind;
  } cases[] = {
      {R"({"behaviour": "no_destination", "delay": 0.2})",
       "iPhone not connected \u2014 plug it in, unlock it, and tap Trust.", "no_device"},
      {R"({"behaviour": "signing", "delay": 0.2})",
       "WebDriverAgent signing failed \u2014 the certificate has likely lapsed. Open the Signing "
       "section to re-sign and rebuild.",
       "signing"},
      {R"({"behaviour": "exit", "delay": 0.2, "exit_code": 65, "lines": ["Test runner crashed"]})",
       "xcodebuild exited (code 65) before WDA came up \u2014 check the Logs view.", "generic"},
  };
  for (const auto& c : cases) {
    // Each case gets a new scenario and a new link, so no earlier failure or running build carries
    // over; heard is not cleared between cases.
    scenario(c.wda);
    new_link();
    // The launch call itself succeeds in every case; the failure shows only later, in the
    // snapshot.
    ASSERT_EQ(outcome_result(link->start_wda_at(wda_dir, kUdid)), ok_result()) << c.kind;
    const LaunchSnapshot j = wait_for_state("failed");
    EXPECT_EQ(j.error, c.error) << c.kind;
    EXPECT_EQ(text(j.kind), c.kind);
  }
}

TEST_F(PhoneLinkOnRig, ABuildThatNeverAnswersTimesOutAndKeepsRunningUntilStopped) {
  // The build starts but WebDriverAgent never answers.
  scenario(R"({"behaviour": "hang", "delay": 0.2})");
  ASSERT_EQ(outcome_result(link->start_wda_at(wda_dir, kUdid)), ok_result());
  // Right after the call the launch is still "starting", since the rig's 0.2 s delay has not
  // passed.
  EXPECT_EQ(text(launch().state), "starting");
  const LaunchSnapshot j = wait_for_state("failed");
  EXPECT_EQ(j.error,
            "WDA didn't respond within 3 minutes. Check the build output in Logs; if it mentions "
            "signing, re-sign in Xcode.");
  // The timed-out build still runs, so a new launch is refused as one already running.
  EXPECT_EQ(outcome_result(link->start_wda_at(wda_dir, kUdid)),
            error_result("WebDriverAgent build is already running.", ErrorCode::wda_build_running));
  // Stopping ends the hung build and clears both the error and the kind.
  EXPECT_EQ(outcome_result(link->stop_wda()), ok_result());
  const LaunchSnapshot stopped = launch();
  EXPECT_EQ(text(stopped.state), "stopped");
  EXPECT_EQ(stopped.error, std::nullopt);
  EXPECT_EQ(text(stopped.kind), std::nullopt);
}

TEST_F(PhoneLinkOnRig, AStoppedLaunchStaysStoppedWhenItsWatcherWakes) {
  // A 1.5 s delay means the stop comes before the build would answer, while the watcher is still
  // waiting.
  scenario(R"({"behaviour": "ready", "delay": 1.5})");
  link->start_forwards();
  ASSERT_EQ(outcome_result(link->start_wda_at(wda_dir, kUdid)), ok_result());
  EXPECT_EQ(outcome_result(link->stop_wda()), ok_result());
  // The retired watcher wakes, sees the launch is no longer its own, and leaves the state alone.
  ASSERT_TRUE(eventually([&] { return launch().watchers == 0; }));
  const LaunchSnapshot j = launch();
  EXPECT_EQ(text(j.state), "stopped");
  EXPECT_EQ(j.error, std::nullopt);
  EXPECT_FALSE(wda_responding());
}

TEST_F(PhoneLinkOnRig, MissingProgramsAndProjects) {
  // A missing project is refused before any process starts, and the launch stays in its initial
  // "stopped" state.
  EXPECT_EQ(outcome_result(link->start_wda_at(work / "elsewhere", kUdid)),
            error_result("WebDriverAgent project not found at " + work / "elsewhere" +
                         "/WebDriverAgent.xcodeproj"));
  EXPECT_EQ(text(launch().state), "stopped");

  // Pointing PATH at an empty folder hides the rig's iproxy, xcodebuild and idevice_id.
  ScopedEnv bare("PATH", work / "empty-bin");
  for (const char* program : {"iproxy", "xcodebuild"}) {
    // A precondition check: if either program is still found, the rest of this test would not be
    // testing a missing program.
    ASSERT_EQ(locate_program(program), std::nullopt)
        << program << " is installed in a Homebrew folder, where a PATH cannot hide it";
  }
  // The failure at 8100 stops the forwards before 9100 is tried.
  const Json r = outcome_result(link->start_forwards());
  EXPECT_EQ(r["error"].get<std::string>().rfind("Couldn't start iproxy 8100: ", 0), 0U) << r;
  EXPECT_TRUE(app_lines().empty()) << "nothing started for 9100";
  // Unlike the missing project, a missing xcodebuild records a "failed" launch of kind generic.
  const Json w = outcome_result(link->start_wda_at(wda_dir, kUdid));
  EXPECT_EQ(w["error"].get<std::string>().rfind("Couldn't run xcodebuild: ", 0), 0U) << w;
  EXPECT_EQ(text(launch().state), "failed");
  EXPECT_EQ(text(launch().kind), "generic");
  // The phone probe explains that idevice_id is missing instead of reporting the phone as
  // unplugged.
  EXPECT_EQ(probe_phone_health(kUdid).phone.detail,
            "idevice_id not installed (brew install libimobiledevice)");
  // With no forward running, nothing answers on 8100 and the capture throws.
  EXPECT_THROW(capture_wda_screenshot(), std::exception) << "nothing listens on 8100";
}

TEST_F(PhoneLinkOnRig, StatusReconcilesTheRecordedStateWithTheProbe) {
  // "failed" and "ready" come from real events; the probe's answer is what varies.
  ScopedEnv bare("PATH", work / "empty-bin");
  // The result is ignored; the following ASSERT checks the state it left.
  link->start_wda_at(wda_dir, kUdid);  // xcodebuild missing: "failed"
  ASSERT_EQ(text(launch().state), "failed");
  // observe() follows this rule: failed stays failed on no answer; failed or stopped becomes ready
  // on an answer; ready becomes stopped on no answer. The kind survives all of it.
  link->observe(probed(false));
  EXPECT_EQ(text(launch().state), "failed");
  link->observe(probed(true));
  EXPECT_EQ(text(launch().state), "ready");
  EXPECT_EQ(text(launch().kind), "generic") << "the old failure stays until a new launch";
  link->observe(probed(true));
  EXPECT_EQ(text(launch().state), "ready");
  link->observe(probed(false));
  EXPECT_EQ(text(launch().state), "stopped");
  link->observe(probed(false));
  EXPECT_EQ(text(launch().state), "stopped");
  link->observe(probed(true));
  EXPECT_EQ(text(launch().state), "ready");
}

TEST_F(PhoneLinkOnRig, StartingIsLeftToTheWatcher) {
  // A hanging build keeps the launch in "starting".
  scenario(R"({"behaviour": "hang", "delay": 0.2})");
  ASSERT_EQ(outcome_result(link->start_wda_at(wda_dir, kUdid)), ok_result());
  // While a launch is starting, neither a made-up answer nor a real probe moves its state; only
  // the watcher decides.
  link->observe(probed(true));
  EXPECT_EQ(text(launch().state), "starting");
  link->observe(probe_phone_health(kUdid));
  EXPECT_EQ(text(launch().state), "starting");
}

TEST_F(PhoneLinkOnRig, PhoneProbeReadsTheListing) {
  struct Case {
    std::string scenario;
    std::string udid;
    Json phone;
  } cases[] = {
      {R"({"devices": []})",
       kUdid,
       {{"ok", false},
        {"detail", "UDID not listed \u2014 check the USB cable"},
        {"found", Json::array()}}},
      {std::string(R"({"devices": [{"udid": ")") + kUdid + "\"}]}",
       "001A2B3C",
       {{"ok", true}, {"detail", "connected"}, {"found", Json::array({kUdid})}}},
      {std::string(R"({"devices": [{"udid": ")") + kUdid +
           R"("}, {"udid": "00008030-000C195E3A88802E"}], "commands": {"idevice_id": {"exit_code": 1}}})",
       kUdid,
       {{"ok", true},
        {"detail", "connected"},
        {"found", Json::array({kUdid, "00008030-000C195E3A88802E"})}}},
      {std::string(R"({"devices": [{"udid": ")") + kUdid +
           R"("}], "commands": {"idevice_id": {"delay": 10}}})",
       kUdid,
       {{"ok", false}, {"detail", "idevice_id timed out"}}},
  };
  // Each case rewrites scenario.json and probes anew. The expected Json is compared whole, so the
  // timeout case also requires the answer to have no "found" key.
  for (const auto& c : cases) {
    write_text(work / "scenario.json", c.scenario);
    EXPECT_EQ(phone_listing_json(check_phone(c.udid)), c.phone) << c.scenario;
  }
}

TEST_F(PhoneLinkOnRig, AHangingPortProbeCountsAsDown) {
  // A pgrep that sleeps 30 s stands first on PATH, so the iproxy probe must give up and report
  // down instead of waiting for it.
  write_text(work / "bin/pgrep", "#!/bin/sh\nsleep 30\n");
  chmod((work / "bin/pgrep").c_str(), 0755);
  // The work bin folder is prepended to the existing PATH, so only pgrep is replaced.
  ScopedEnv slow_pgrep("PATH", work / "bin:" + std::getenv("PATH"));
  EXPECT_FALSE(probe_phone_health(kUdid).iproxy);
}

// Three phones on one Mac, driven through the operations as the page does: the first two linked
// at once, each answering on its own port, the third's launch failing; keep-alive brings phone
// 2 back without touching phone 1.
class SeveralPhonesOnRig : public ::testing::Test, protected testing::ThreePhonesRig {
 protected:
  void SetUp() override {
    // use_three_phones returns the scenario, which is then handed to list_other_two.
    const Json scn = use_three_phones();
    // Keep-alive starts off here; a test must switch it on per phone.
    write_text(work / ".tavro_control.json",
               Json{{"wda_dir", wda_dir}, {"udid", kUdid}, {"keep_alive", false}}.dump());
    KeepAliveTimings watch;
    // Short keep-alive timings let a restart finish well inside the 30 s waits below.
    watch.poll = 20ms;
    watch.silence_limit = 3s;
    watch.first_wait = 200ms;
    watch.longest_wait = 800ms;
    // A stream nobody asks for is closed within a couple of seconds.
    StreamTimings stream;
    // With a 1.5 s idle close, the final reader check in the stream test ends within its 10 s
    // wait.
    stream.idle_close = 1500ms;
    api = std::make_unique<Api>(work / ".tavro_control.json", work.path(), testing::quick_timings(),
                                std::vector<uint16_t>{0}, UpdaterOptions{}, watch, stream);
    list_other_two(scn);
  }

  void TearDown() override {
    // After shutdown, every phone's ports must stop being forwarded. The other phones' ports are
    // read from get_phones.
    api->shutdown();
    // Leave the phones' ports free for the next test.
    const std::set<int> ports{8100,
                              9100,
                              port(two, "wda_port"),
                              port(two, "stream_port"),
                              port(three, "wda_port"),
                              port(three, "stream_port")};
    EXPECT_TRUE(eventually([&] {
      // forwarded_ports returns an optional; an empty one means the listing failed, and the loop
      // keeps waiting.
      const auto up = forwarded_ports();
      return up && std::none_of(ports.begin(), ports.end(), [&](int p) { return up->count(p); });
    }));
  }

  // Starts the links of phones 1 and 2 and waits until both are up.
  void link_first_two() {
    // Uses ASSERTs inside a void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
    // test on failure.
    ASSERT_EQ(call("start_phone_link"), ok_result());
    ASSERT_EQ(call("start_phone_link", {two}), ok_result());
    // 30 s allows both builds to finish.
    ASSERT_TRUE(eventually(
        [&] {
          const auto s = link_states();
          return s[0] == "up" && s[1] == "up";
        },
        30s))
        << ::testing::PrintToString(link_states());
  }

  // Reads get_phones on every call and returns 0 if no phone has this id.
  int port(const std::string& id, const char* which) {
    const Json phones = call("get_phones")["phones"];
    for (const Json& p : phones) {
      if (p["id"] == id) return p[which].get<int>();
    }
    return 0;
  }

  // The status entry of phone `id`.
  Json entry(const std::string& id) {
    // Returns a null Json when the id is not listed, so lookups on it compare unequal to expected
    // values instead of throwing here.
    const Json phones = call("get_status")["phones"];
    for (const Json& p : phones) {
      if (p["id"] == id) return p;
    }
    return nullptr;
  }

  // The phones' link states, phone 1 first.
  std::vector<std::string> link_states() {
    std::vector<std::string> out;
    // Order follows get_status, with phone 1 first, which link_first_two relies on through s[0]
    // and s[1].
    const Json phones = call("get_status")["phones"];
    for (const Json& p : phones) {
      out.push_back(p["link"]["state"].get<std::string>());
    }
    return out;
  }

  std::vector<std::string> log_lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : api->processes().log()->since(0)) {
      if (e.text.rfind(prefix, 0) == 0) out.push_back(e.text);
    }
    return out;
  }

  // The link's events told of phone `id`, as "kind:state".
  std::vector<std::string> link_events(const std::string& id) {
    std::vector<std::string> out;
    for (const Event& e : api->events().since(0, 0ms).events) {
      // Events that carry no phone, or carry another phone, are skipped.
      if (!e.phone || e.phone->id != id) continue;
      out.emplace_back(wire_text(EVENT_KINDS, kind_of(e.body)));
      if (const auto* c = std::get_if<LinkChanged>(&e.body)) out.back() += ":" + text(c->state);
    }
    return out;
  }

  // What WebDriverAgent answers through a port of this Mac: the phone's iOS version.
  static std::string ios_behind(int port) {
    HttpRequest req;
    // The iOS version differs per simulated phone, so it shows which phone answers behind a given
    // Mac port.
    req.url = wda_status_url(port);
    req.timeout = 5s;
    const HttpResponse r = http_request(req);
    return Json::parse(r.body)["value"]["os"]["version"].get<std::string>();
  }
};

TEST_F(SeveralPhonesOnRig, TwoPhonesLinkAtOnceEachOnItsOwnPortAndTheThirdFails) {
  // Phone 2's WebDriverAgent port on the Mac must differ from phone 1's 8100.
  const int wda2 = port(two, "wda_port");
  ASSERT_NE(wda2, WDA_PORT);

  // Phone 2's forwards alone: its "8101 8100" holds phone 1's digits, but is not phone 1's.
  ASSERT_EQ(call("start_iproxy", {two}), ok_result());
  // Phone 2's forwards carry its UDID through -u and map its own Mac ports onto the phone's 8100
  // and 9100.
  EXPECT_EQ(log_lines("[iproxy"),
            (std::vector<std::string>{
                "[iproxy " + std::to_string(wda2) + " 8100 -u 00008030-001A2B3C4D5E802E started]",
                "[iproxy " + std::to_string(port(two, "stream_port")) +
                    " 9100 -u 00008030-001A2B3C4D5E802E started]"}));
  // Phone 2's forwards count as its own, while phone 1's do not, even though port_forwarded sees
  // 8100 in the running forwards.
  ASSERT_TRUE(eventually([&] { return entry(two)["iproxy"]["ok"] == true; }));
  const Json first = entry("1");
  EXPECT_EQ(first["iproxy"]["ok"], false);
  EXPECT_EQ(first["forwards"], (Json{{"wda", false}, {"stream", false}}));
  EXPECT_TRUE(port_forwarded(WDA_PORT)) << "where one phone's loose look would see 8100";

  // Every phone at once; phone 1 by the call without an id.
  EXPECT_EQ(call("start_phone_link"), ok_result());
  // Phone 2's forwards already run, so its link start only adds the launch and notes iproxy.
  EXPECT_EQ(call("start_phone_link", {two}), ok_note("iproxy already running"));
  EXPECT_EQ(call("start_phone_link", {three}), ok_result());
  ASSERT_TRUE(eventually(
      [&] {
        // Phone 3's scenario makes its launch fail, so the final states are up, up, failed.
        return link_states() == std::vector<std::string>{"up", "up", "failed"};
      },
      30s))
      << ::testing::PrintToString(link_states());
  // Each port answers with its own phone's version, proving the two forwards reach different
  // phones.
  EXPECT_EQ(ios_behind(WDA_PORT), "17.5.1");
  EXPECT_EQ(ios_behind(wda2), "17.4");

  const Json status = call("get_status");
  // The top-level link entry mirrors phone 1's.
  EXPECT_EQ(status["link"], status["phones"][0]["link"]) << "the top level is phone 1's";
  EXPECT_EQ(status["phones"][2]["wda_error"],
            "xcodebuild exited (code 65) before WDA came up \u2014 check the Logs view.");
  // Each launch names its phone and builds in a folder of its own.
  const auto launches = log_lines("$ ");
  ASSERT_EQ(launches.size(), 3U);
  EXPECT_NE(launches[0].find("-destination id=" + std::string(kUdid) + " -derivedDataPath " +
                             wda_dir + "/DerivedData test"),
            std::string::npos)
      << launches[0];
  EXPECT_NE(launches[1].find("-destination id=00008030-001A2B3C4D5E802E -derivedDataPath " +
                             wda_dir + "/DerivedData-" + two + " test"),
            std::string::npos)
      << launches[1];
  // Only two launches came up, phone 3's having failed.
  const auto ups = log_lines("[WebDriverAgent is up");
  EXPECT_EQ(ups.size(), 2U);
  EXPECT_NE(std::find(ups.begin(), ups.end(),
                      "[WebDriverAgent is up on port " + std::to_string(wda2) + "]"),
            ups.end());

  // Every link event carries its phone; the failure is told naming the phone.
  EXPECT_EQ(link_events(three),
            (std::vector<std::string>{"link_changed:starting", "link_changed:failed"}));
  for (const Event& e : api->events().since(0, 0ms).events) {
    EXPECT_TRUE(e.phone.has_value()) << event_json(e);
  }
  // Serialised events name their phone as a string.
  EXPECT_EQ(call("get_events", {0})["events"][0]["phone"].is_string(), true);
  ASSERT_TRUE(eventually([&] { return api->notices().last() >= 1; }));
  // The failure notice names phone 3 by its saved name rather than its id.
  EXPECT_EQ(api->notices().since(0)[0].words.title, "WebDriverAgent did not start on Spare iPhone");
}

// The bytes of a data URI's Base64.
std::string data_uri_bytes(const Json& frame) {
  const std::string uri = frame.get<std::string>();
  // Everything after the first comma is decoded. Without a comma, find gives npos and npos + 1
  // wraps to 0, so the whole string is decoded.
  return base64_decode(std::string_view(uri).substr(uri.find(',') + 1));
}

TEST_F(SeveralPhonesOnRig, EachPhoneShowsItsOwnScreenAndOnlyAWatchedStreamIsRead) {
  ASSERT_NO_FATAL_FAILURE(link_first_two());

  // Nobody has looked yet: no phone's stream is read.
  for (const std::string& id : {std::string("1"), two, three}) {
    // No stream is read until something asks for a frame.
    EXPECT_FALSE(api->screen_stream(id).reading()) << id;
  }
  // Each phone's pictures carry its own UDID: screenshots, stream frames and the preview's bytes.
  struct Case {
    // Phone 1 is reached both with no argument and with a null one; the last two cases check both
    // forms.
    std::vector<Json> phone;  // the calls' last argument; none for phone 1
    std::string id;
    std::string udid;
  };
  for (const Case& c : std::vector<Case>{
           {{two}, two, "00008030-001A2B3C4D5E802E"}, {{}, "1", kUdid}, {{nullptr}, "1", kUdid}}) {
    // Screenshot bytes carry the UDID after a NUL, while stream frames and the preview carry it
    // after a space.
    const std::string mark = std::string("tavro-phone") + '\0' + c.udid;
    std::vector<Json> shot_args = c.phone;
    const Json shot = call("capture_screenshot", shot_args);
    ASSERT_EQ(shot["ok"], true) << shot;
    EXPECT_NE(data_uri_bytes(shot["frame"]).find(mark), std::string::npos) << c.id;

    // get_stream_frame takes 0 first, then the optional phone.
    std::vector<Json> frame_args{0};
    frame_args.insert(frame_args.end(), c.phone.begin(), c.phone.end());
    Json frame;
    // The first request starts the reader, so a frame is polled for rather than expected at once.
    ASSERT_TRUE(eventually([&] {
      frame = call("get_stream_frame", frame_args);
      return frame["ok"] == true && frame["frame"].is_string();
    })) << frame;
    EXPECT_NE(data_uri_bytes(frame["frame"]).find("tavro-phone " + c.udid), std::string::npos)
        << c.id;
    const PreviewAnswer picture = api->preview_frame(0, c.id);
    ASSERT_TRUE(picture.picture) << picture.error.value_or("no picture");
    EXPECT_NE(picture.picture->bytes->find("tavro-phone " + c.udid), std::string::npos) << c.id;
    // Phone 2 comes first in the cases, so at this point only its stream has been read.
    if (c.id == two) {
      EXPECT_TRUE(api->screen_stream(two).reading());
      EXPECT_FALSE(api->screen_stream("1").reading()) << "phone 1 has not been looked at yet";
    }
  }
  EXPECT_FALSE(api->screen_stream(three).reading()) << "phone 3 was never looked at";

  // An unknown phone is refused in words, and a further argument as the operations refuse one.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<Json>>>{
           {"capture_screenshot", {"7"}}, {"get_stream_frame", {0, "7"}}}) {
    // Phone "7" is refused by name, and an extra trailing argument is refused as well.
    EXPECT_EQ(call(name, args), (Json{{"ok", false}, {"error", "There is no phone 7."}})) << name;
    std::vector<Json> more = args;
    more.push_back("1");
    EXPECT_EQ(call(name, more)["ok"], false) << name;
  }
  // Once nobody asks, every reader stops.
  EXPECT_TRUE(eventually(
      [&] { return !api->screen_stream("1").reading() && !api->screen_stream(two).reading(); },
      10s));
}

TEST_F(SeveralPhonesOnRig, SetupChecksLookAtTheNamedPhone) {
  ASSERT_EQ(call("start_phone_link"), ok_result());
  ASSERT_EQ(call("start_phone_link", {two}), ok_result());
  ASSERT_EQ(call("start_phone_link", {three}), ok_result());
  ASSERT_TRUE(eventually(
      [&] {
        return link_states() == std::vector<std::string>{"up", "up", "failed"};
      },
      30s))
      << ::testing::PrintToString(link_states());
  // A phone of the panel that is not plugged in while the others are.
  const std::string four =
      call("save_phone",
           {Json{{"name", "Away"}, {"udid", "00008120-000A1B2C3D4E0999"}}})["phone"]["id"]
          .get<std::string>();
  // Only phone 2 is marked as having its ad settings done.
  ASSERT_EQ(call("mark_ad_settings", {true, two}), ok_result());

  struct Case {
    std::string check;
    std::vector<Json> phone;
    std::string status;
    std::string detail;
  };
  // Each case runs one check for the named phone. The phone part is {} or {nullptr} for phone 1,
  // and the expected row status and detail come from that phone's own ports and marks.
  for (const Case& c : std::vector<Case>{
           {"iphone", {two}, "ok", "connected: 00008030-001A2B3C4D5E802E"},
           {"iphone", {three}, "ok", "connected: 00008101-000A1B2C3D4E803E"},
           {"iphone",
            {four},
            "fail",
            "not connected \u2014 the devices listed are this panel's other phones"},
           {"iphone", {}, "ok", std::string("connected: ") + kUdid},
           {"wda_responding",
            {two},
            "ok",
            "responding on http://localhost:" + std::to_string(port(two, "wda_port"))},
           {"wda_responding",
            {three},
            "fail",
            "not responding on :" + std::to_string(port(three, "wda_port"))},
           {"wda_responding", {nullptr}, "ok", "responding on http://localhost:8100"},
           {"mjpeg_stream", {two}, "ok", "reachable"},
           {"ad_settings", {two}, "ok", "marked done"},
           {"ad_settings", {three}, "warn", "enable on the phone, then mark done"},
           {"ad_settings", {}, "warn", "enable on the phone, then mark done"},
       }) {
    // The check name comes first, then the optional phone.
    std::vector<Json> args{c.check};
    args.insert(args.end(), c.phone.begin(), c.phone.end());
    const Json r = call("run_setup_check", args);
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["row"]["status"], c.status) << c.check << " " << Json(c.phone);
    EXPECT_EQ(r["row"]["detail"], c.detail) << c.check << " " << Json(c.phone);
  }
  // The row's name carries phone 2's own stream port.
  EXPECT_EQ(call("run_setup_check", {"mjpeg_stream", two})["row"]["name"],
            "Live preview stream (port " + std::to_string(port(two, "stream_port")) + ")");
  // Another phone's check never offers to save a UDID as phone 1's.
  const Json away = call("run_setup_check", {"iphone", four})["row"]["meta"];
  EXPECT_EQ(away["offer_save"], false);
  EXPECT_EQ(away["suggest_udid"], nullptr);
  // The Mac's own checks answer alike whichever phone is named; an unknown phone is refused.
  EXPECT_EQ(call("run_setup_check", {"libimobiledevice", two}),
            call("run_setup_check", {"libimobiledevice"}));
  EXPECT_EQ(call("run_setup_check", {"iphone", "7"}),
            (Json{{"ok", false}, {"error", "There is no phone 7."}}));
  EXPECT_EQ(call("mark_ad_settings", {true, "7"}),
            (Json{{"ok", false}, {"error", "There is no phone 7."}}));
}

TEST_F(SeveralPhonesOnRig, KeepAliveBringsBackOnePhoneWithoutTouchingAnother) {
  ASSERT_NO_FATAL_FAILURE(link_first_two());
  // Keep-alive is switched on for phone 2 alone.
  EXPECT_EQ(call("set_keep_alive", {true, two}), (Json{{"ok", true}, {"enabled", true}}));
  // Phone 1's launch entry and event count are saved to compare after phone 2's restart.
  const Json one_before = entry("1")["launch"];
  const size_t one_events = link_events("1").size();
  const int killed = entry(two)["launch"]["pid"].get<int>();

  // Killing phone 2's xcodebuild makes keep-alive see it exit.
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  // The link counts as back only when it is up with a new numeric pid; the old pid could still
  // show before the restart.
  ASSERT_TRUE(eventually(
      [&] {
        const Json e = entry(two);
        return e["link"]["state"] == "up" && e["launch"]["pid"] != killed &&
               e["launch"]["pid"].is_number();
      },
      30s))
      << entry(two);
  // One attempt, with its cause recorded as xcodebuild_exited.
  EXPECT_EQ(entry(two)["keep_alive"]["attempts_today"], 1);
  EXPECT_EQ(entry(two)["keep_alive"]["last_cause"], "xcodebuild_exited");
  const auto attempts = log_lines("[keep-alive]");
  ASSERT_FALSE(attempts.empty());
  // The keep-alive log line names the phone by its saved name and counts the attempt from 1.
  EXPECT_EQ(attempts[0].rfind("[keep-alive] Bench iPhone: xcodebuild exited \u2014 launching "
                              "again (attempt 1",
                              0),
            0U)
      << attempts[0];
  // The restarted WebDriverAgent still answers with phone 2's version on phone 2's port.
  EXPECT_EQ(ios_behind(port(two, "wda_port")), "17.4");

  // Phone 1 went on as it was: the same launch, no attempt, nothing told of it.
  const Json one = entry("1");
  EXPECT_EQ(one["launch"], one_before);
  EXPECT_EQ(one["link"]["state"], "up");
  EXPECT_EQ(one["keep_alive"]["attempts_today"], 0);
  EXPECT_EQ(link_events("1").size(), one_events);
  EXPECT_EQ(ios_behind(WDA_PORT), "17.5.1");
}

}  // namespace
}  // namespace tavro
