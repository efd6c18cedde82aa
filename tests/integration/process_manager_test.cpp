// The live log, the tool slot and the setup slot, with real child processes and signals.
#include "supervision/process_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "bridge/operations.hpp"
#include "bridge/result.hpp"
#include "core/api.hpp"
#include "platform/activity.hpp"
#include "platform/process.hpp"
#include "runs/tool_output.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::slurp;
using testing::TempDir;
using testing::write_text;
using Strings = std::vector<std::string>;

using testing::quick_timings;

// Fixture that lays out a temporary folder as a tools folder, with venv/bin/python linked to the
// python3 found on PATH, and gives each test a ProcessManager built with quick_timings. The
// helpers start scripts from that folder and read back the live log, which every check here goes
// through.
class ToolRunner : public ::testing::Test {
 protected:
  // The scripts are written here, and it is also the working folder passed to each run. The run
  // logs (run.log, run-2.log) appear here as well.
  TempDir tools;
  // Declared after tools, so it is built after the folder exists and destroyed before the folder
  // is removed. Members are destroyed in reverse order.
  ProcessManager pm{quick_timings()};

  void SetUp() override {
    std::filesystem::create_directories(tools / "venv/bin");
    // find_program's result is dereferenced unchecked, so these tests need a python3 on PATH.
    std::filesystem::create_symlink(*find_program("python3"), tools / "venv/bin/python");
  }

  // Overwrites any earlier file of that name. Several tests rewrite tool.py or
  // tavro_code_grabber.py between runs.
  void script(const std::string& name, const std::string& body) { write_text(tools / name, body); }

  // Runs the file through the venv python, with the tools folder as working folder and a fresh
  // ToolOutput named after the run. outcome_result turns the outcome into ok_result() or an object
  // with "ok": false and "error".
  Json start(const std::string& run_name, const std::string& file, Strings args = {}) {
    return outcome_result(pm.start_tool(run_name, tools / file, args, tools.path(), {},
                                        std::make_shared<ToolOutput>(run_name)));
  }

  // What the current run's watcher found.
  Json findings() const { return ToolOutput::findings_of(pm.jobs().tool_output.get()); }

  // Reads the whole log from index 0 and keeps only entries whose source has the given wire name
  // ("tool", "app" or "setup"). An empty name keeps every entry.
  Strings texts(const std::string& src = "") const {
    Strings out;
    for (const auto& e : pm.get_log_since(0)) {
      if (src.empty() || wire_text(LOG_SOURCES, e.src) == src) out.push_back(e.text);
    }
    return out;
  }

  // Returns the time of the first entry with exactly this text. If there is none, it records a
  // non-fatal failure and returns 0, so the comparison that uses it still runs.
  double logged_at(const std::string& text) const {
    for (const auto& e : pm.get_log_since(0)) {
      if (e.text == text) return e.t;
    }
    ADD_FAILURE() << "never logged: " << text;
    return 0;
  }

  // Matches whole lines only, not substrings, and is polled inside eventually by most tests below.
  bool logged(const std::string& text) const {
    const Strings all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
};

// get_log_since returns the entries whose index is greater than the one passed. clear_log empties
// the ring, but numbering goes on from where it stood.
TEST(LiveLog, RingKeepsTheNewestEntriesAndIndicesNeverReset) {
  ProcessManager pm;
  for (int i = 1; i <= 10; ++i) pm.append(LogSource::app, "line " + std::to_string(i));
  pm.clear_log();
  pm.append(LogSource::app, "after clear");
  // After ten lines and a clear, the next line is 11. Since 10, since 0 and the negative since -5
  // all lie below it, so each returns just that line.
  for (int since : {0, 10, -5}) {
    const auto got = pm.get_log_since(since);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].i, 11);
  }
  EXPECT_TRUE(pm.get_log_since(11).empty());

  ProcessManager full;
  // 8001 lines into a ring that holds 8000 evicts only the first, leaving indices 2 through 8001.
  for (int i = 1; i <= 8001; ++i) full.append(LogSource::tool, std::to_string(i));
  const auto all = full.get_log_since(0);
  ASSERT_EQ(all.size(), 8000U);
  EXPECT_EQ(all.front().i, 2);
  EXPECT_EQ(all.back().i, 8001);
  // Since 7990 yields indices 7991 through 8001: eleven entries, the first with text "7991".
  EXPECT_EQ(full.get_log_since(7990).size(), 11U);
  EXPECT_EQ(full.get_log_since(7990).front().text, "7991");
}

// get_live_log reads its one argument the way an integer would be read: null, false and "" become
// 0, 12.9 is cut to 12, and " 3 " is trimmed to 3.
TEST(LiveLog, BridgeReadsTheSinceIndexLikeAnInteger) {
  TempDir home;
  Api api(home / ".tavro_control.json", home.path(), {}, {0});
  const auto call = [&](const Json& since) {
    return call_operation(api, "get_live_log", Json::array({since})).result;
  };
  // With an empty log `next` echoes the index as read.
  struct Case {
    Json since;
    int64_t next;
  } cases[] = {{nullptr, 0}, {false, 0}, {"", 0}, {12.9, 12}, {" 3 ", 3}, {-4, -4}};
  for (const auto& c : cases) EXPECT_EQ(call(c.since)["next"], c.next) << c.since;
  // The string "1.5" is refused although the number 12.9 is accepted. Each refusal carries an
  // error of the form "kind: message".
  for (const Json& bad : {Json("abc"), Json("1.5"), Json::array({1})}) {
    const Json r = call(bad);
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find(": "), std::string::npos);
  }
  EXPECT_EQ(call_operation(api, "clear_live_log", Json::array()).result, ok_result());
}

// The script's output covers carriage returns as line ends, an invalid byte, marker lines in three
// forms, a stderr line, two upload failures, and a last line with no newline, before exiting with
// 4.
TEST_F(ToolRunner, StreamsLinesCountsAdsAndWritesRunLog) {
  script("tavro_ad_finder.py",
         "import sys\n"
         "sys.stdout.buffer.write(b'p1\\rp2\\rdone\\r\\n')\n"
         "sys.stdout.buffer.write(b'bad \\xff byte\\n')\n"
         "print('>>> TAVRO AD: one')\n"
         "print('>>>TAVRO AD: two >>> TAVRO AD: same line')\n"
         "print('>>> tavro ad: lower case')\n"
         "print('tavro code: ABCDEFGH12', file=sys.stderr)\n"
         "print('Upload failed: first')\n"
         "print('[backend] upload failed \u2014 /rest/v1/tavro_ads refused: HTTP 400')\n"
         "sys.stdout.write('trailing blanks  ')\n"
         "sys.exit(4)\n");
  // "U 1" is passed as one argument; the command line echoed at the check below joins the
  // arguments with spaces, unquoted.
  ASSERT_EQ(start("ad_finder", "tavro_ad_finder.py", {"--udid", "U 1"}), ok_result());
  // start_tool returns once the child is launched, before it ends, so no end time is set yet.
  EXPECT_EQ(pm.jobs().tool_finished_at, std::nullopt);
  // The exit line is not among the tool-sourced lines checked next. It is logged under another
  // source.
  ASSERT_TRUE(eventually([&] { return logged("[ad_finder exited with code 4]"); }));
  const Strings lines = texts("tool");
  // "\r\n" ends a line once, with no blank line after it. The byte 0xFF becomes U+FFFD (EF BF BD).
  // stderr lines join the tool's lines. The trailing text arrives at end of output with its blanks
  // kept.
  EXPECT_EQ(lines, (Strings{"p1", "p2", "done", "bad \xef\xbf\xbd byte", ">>> TAVRO AD: one",
                            ">>>TAVRO AD: two >>> TAVRO AD: same line", ">>> tavro ad: lower case",
                            "tavro code: ABCDEFGH12", "Upload failed: first",
                            "[backend] upload failed \u2014 /rest/v1/tavro_ads refused: HTTP 400",
                            "trailing blanks  "}));
  // The first app line is the command, with "-u" so the child's output is unbuffered.
  EXPECT_EQ(texts("app").front(), "$ " + tools.path() + "/venv/bin/python -u " + tools.path() +
                                      "/tavro_ad_finder.py --udid U 1");
  const JobsSnapshot j = pm.jobs();
  // Four marker texts appear on three lines, yet only 2 ads are counted. Of the two upload
  // failures, the later [backend] line is the one kept.
  EXPECT_EQ(findings(),
            (Json{{"ads_found", 2},
                  {"tavro_code", nullptr},
                  {"upload_failed",
                   "[backend] upload failed \u2014 /rest/v1/tavro_ads refused: HTTP 400"}}))
      << "only a code grabber run is searched for codes; the latest failed upload is kept";
  EXPECT_EQ(j.tool_exit_code, 4);
  ASSERT_TRUE(j.tool_finished_at && j.tool_started_at);
  EXPECT_GE(*j.tool_finished_at, *j.tool_started_at);
  EXPECT_FALSE(j.tool_stopped) << "it ended on its own";
  EXPECT_EQ(j.tool_name, "ad_finder");
  EXPECT_FALSE(j.tool_running);
  // run.log holds exactly the tool-sourced lines, each ending in "\n". It leaves out the command
  // line and the exit line.
  std::string expected;
  for (const auto& l : lines) expected += l + "\n";
  EXPECT_EQ(slurp(tools / "run.log"), expected);
}

TEST_F(ToolRunner, StatusShowsTheRunsEndStopAndFailedUpload) {
  TempDir home;
  // The settings file names the tools folder as tavro_dir, so start_code_grabber finds the script
  // written there. It must exist before Api is constructed.
  write_text(home / ".tavro_control.json", Json{{"tavro_dir", tools.path()}}.dump());
  Api api(home / ".tavro_control.json", home.path(), quick_timings(), {0});
  const auto tool_status = [&] {
    return call_operation(api, "get_status", Json::array()).result["tool"];
  };
  script("tavro_code_grabber.py",
         "print('TAVRO CODE: ABCDEFGH12')\n"
         "print('[backend] upload failed \u2014 /rest/v1/tavro_codes refused: HTTP 400')\n");
  // start_code_grabber takes a single options object, empty here.
  ASSERT_EQ(call_operation(api, "start_code_grabber", Json::array({Json::object()})).result["ok"],
            true);
  // Polled because the operation returns before the child ends.
  ASSERT_TRUE(eventually([&] { return tool_status()["exit_code"] == 0; }));
  Json tool = tool_status();
  EXPECT_EQ(tool["tavro_code"], "ABCDEFGH12");
  EXPECT_EQ(tool["upload_failed"],
            "[backend] upload failed \u2014 /rest/v1/tavro_codes refused: HTTP 400");
  EXPECT_EQ(tool["stopped"], false);
  ASSERT_TRUE(tool["finished_at"].is_number()) << tool;
  EXPECT_GE(tool["finished_at"].get<double>(), tool["started_at"].get<double>());

  script("tavro_code_grabber.py", "import time\nprint('up', flush=True)\ntime.sleep(30)\n");
  ASSERT_EQ(call_operation(api, "start_code_grabber", Json::array({Json::object()})).result["ok"],
            true);
  // Read straight after the second start returns. The new run has already replaced the first one's
  // findings and end time.
  tool = tool_status();
  EXPECT_EQ(tool["finished_at"], nullptr) << "still running";
  EXPECT_EQ(tool["upload_failed"], nullptr) << "a new run starts with no failure";
  EXPECT_EQ(call_operation(api, "stop_tool", Json::array()).result["ok"], true);
  ASSERT_TRUE(eventually([&] { return tool_status()["finished_at"].is_number(); }));
  EXPECT_EQ(tool_status()["stopped"], true);
}

// Each claim of the tool slot is a run with an id of its own, told once when it starts and once
// when it ends, and the status names the same run.
TEST_F(ToolRunner, EveryRunHasAnIdAndItsStartAndEndAreToldOnce) {
  TempDir home;
  write_text(home / ".tavro_control.json", Json{{"tavro_dir", tools.path()}}.dump());
  // Each page of get_events holds "events", "next" and "gap".
  const auto events_after = [](Api& api, uint64_t after) {
    return call_operation(api, "get_events", Json::array({after})).result;
  };
  // The run events after `after`, as "kind name end stopped_by", with their ids.
  const auto run_events = [&](Api& api, uint64_t after, Strings& ids) {
    Strings out;
    const Json page = events_after(api, after);
    for (const Json& e : page["events"]) {
      if (e["kind"] != "run_started" && e["kind"] != "run_ended") continue;
      std::string line = e["kind"].get<std::string>() + " " + e["name"].get<std::string>();
      if (e["kind"] == "run_ended") {
        line += " " + e["end"].get<std::string>() + " " + e["exit_code"].dump() + " " +
                e["stopped_by"].dump();
      }
      out.push_back(line);
      ids.push_back(e["run_id"]);
    }
    return out;
  };
  std::string first_id;
  {
    // A scope of its own, so this Api is destroyed before the second one opens the same settings
    // file. That stands in for a restart.
    Api api(home / ".tavro_control.json", home.path(), quick_timings(), {0});
    script("tavro_code_grabber.py", "print('[backend] upload failed \u2014 HTTP 400')\n");
    ASSERT_EQ(call_operation(api, "start_code_grabber", Json::array({Json::object()})).result["ok"],
              true);
    // next reaches 2 once the first run's start and end are both recorded.
    ASSERT_TRUE(eventually([&] { return events_after(api, 0)["next"] == 2; }));
    script("tavro_code_grabber.py", "import time\nprint('up', flush=True)\ntime.sleep(30)\n");
    ASSERT_EQ(call_operation(api, "start_code_grabber", Json::array({Json::object()})).result["ok"],
              true);
    ASSERT_EQ(call_operation(api, "stop_tool", Json::array()).result["ok"], true);
    ASSERT_TRUE(eventually([&] { return events_after(api, 0)["next"] == 4; }));
    Strings ids;
    // An upload failure gives the end "upload_failed" even with exit code 0. A stop through the
    // bridge ends in -2, the negated interrupt signal, with stopped_by "user".
    EXPECT_EQ(run_events(api, 0, ids),
              (Strings{"run_started code_grabber", "run_ended code_grabber upload_failed 0 null",
                       "run_started code_grabber", "run_ended code_grabber stopped -2 \"user\""}));
    ASSERT_EQ(ids.size(), 4U);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[2], ids[3]);
    EXPECT_NE(ids[0], ids[2]);
    // The status names the latest run, also once it is over.
    EXPECT_EQ(call_operation(api, "get_status", Json::array()).result["tool"]["run_id"], ids[2]);
    first_id = ids[0];
    // Nothing newer: the reader waits, then is told where it stands.
    const Json none = events_after(api, 4);
    EXPECT_EQ(none["events"], Json::array());
    EXPECT_EQ(none["next"], 4);
    EXPECT_EQ(none["gap"], false);
  }
  // After a restart, a start that fails once the slot is claimed is still a run of its own.
  Api again(home / ".tavro_control.json", home.path(), quick_timings(), {0});
  // A fresh Api has no run to report, even though the settings file is the same.
  EXPECT_EQ(call_operation(again, "get_status", Json::array()).result["tool"]["run_id"], nullptr);
  std::filesystem::remove(tools / "venv/bin/python");
  // The "venv python not found" check still passes, because the file exists. The launch itself
  // then fails after the slot is claimed, giving the end "failed" with no exit code and no
  // stopper.
  write_text(tools / "venv/bin/python", "not a program");  // exists, but cannot be run
  const Json refused =
      call_operation(again, "start_code_grabber", Json::array({Json::object()})).result;
  EXPECT_EQ(refused["ok"], false);
  Strings ids;
  EXPECT_EQ(run_events(again, 0, ids),
            (Strings{"run_started code_grabber", "run_ended code_grabber failed null null"}));
  ASSERT_EQ(ids.size(), 2U);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], first_id);
  EXPECT_EQ(call_operation(again, "get_status", Json::array()).result["tool"]["run_id"], ids[0]);
}

// The "tavro code:" prefix is matched here in lower case, where the earlier test used upper case.
// Only code_grabber runs record a code, and the first one found is kept.
TEST_F(ToolRunner, CodeGrabberKeepsTheFirstCodeAndOtherRunsFindNone) {
  script("grab.py",
         "print('tavro code: FIRSTCODE1')\nprint('auth code: SECONDCODE')\nprint('code: short')\n");
  for (const auto& [run, code] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"code_grabber", "FIRSTCODE1"},
           {"debug_screen", std::nullopt},
           {"poster", std::nullopt}}) {
    // Each run adds two app-sourced lines, the first being its command line. Reaching before + 2
    // is taken as the run having ended before its findings are read.
    const size_t before = texts("app").size();
    ASSERT_EQ(start(run, "grab.py")["ok"], true);
    ASSERT_TRUE(eventually([&] { return texts("app").size() == before + 2; }));
    EXPECT_EQ(findings(), (Json{{"ads_found", 0},
                                {"tavro_code", code ? Json(*code) : Json()},
                                {"upload_failed", nullptr}}))
        << run;
  }
}

TEST_F(ToolRunner, RefusesASecondToolAndMissingFiles) {
  script("slow.py", "import time\nprint('up', flush=True)\ntime.sleep(30)\n");
  // slow.py prints and then sleeps for 30 seconds, so the slot stays claimed for the rest of this
  // test.
  ASSERT_EQ(start("ad_finder", "slow.py")["ok"], true);
  const JobsSnapshot before = pm.jobs();
  // A second tool on the same slot is refused whatever its name, and the running job's name and
  // start time stay as they were.
  EXPECT_EQ(start("code_grabber", "slow.py"),
            (Json{{"ok", false},
                  {"error",
                   "ad_finder is already running \u2014 both tools drive the same phone, so stop "
                   "it first."}}));
  const JobsSnapshot after = pm.jobs();
  EXPECT_EQ(after.tool_name, before.tool_name);
  EXPECT_EQ(after.tool_started_at, before.tool_started_at);
  pm.stop_tool();

  EXPECT_EQ(start("ad_finder", "missing.py")["error"],
            "Script not found: " + tools.path() +
                "/missing.py. Add the file to your tavro-phone "
                "folder and try again.");
  // With the link gone, the same script that started a moment ago is refused before launch.
  std::filesystem::remove(tools / "venv/bin/python");
  EXPECT_EQ(start("ad_finder", "slow.py")["error"],
            "venv python not found at " + tools.path() + "/venv/bin/python");
}

// Six threads race to claim one slot. Exactly one start may succeed, and every future is joined
// with get() before the stop.
TEST_F(ToolRunner, OverlappingStartsLaunchOneTool) {
  script("slow.py", "import time\ntime.sleep(30)\n");
  std::vector<std::future<Json>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return start("ad_finder", "slow.py"); }));
  }
  int started = 0;
  for (auto& c : calls) started += c.get()["ok"] == true ? 1 : 0;
  EXPECT_EQ(started, 1);
  pm.stop_tool();
}

// Each case sets how far the stop must escalate. The exit code is the negated signal that ended
// the child: -2 for interrupt, -15 for terminate, -9 for kill.
TEST_F(ToolRunner, StopEscalatesFromInterruptToKillOfTheWholeGroup) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    int signals_sent;
  } cases[] = {
      {"interrupt ends it", "import time\nprint('up', flush=True)\ntime.sleep(30)\n", -2, 1},
      {"terminate ends it",
       "import signal, time\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\nprint('up', "
       "flush=True)\ntime.sleep(30)\n",
       -15, 2},
      {"only kill ends it", slurp(std::string(TAVRO_SIM_DIR) + "/tools/stubborn_tool.py"), -9, 3},
  };
  for (const auto& c : cases) {
    script("tool.py", c.body);
    ASSERT_EQ(start("poster", "tool.py")["ok"], true) << c.name;
    // The script prints only after installing its signal handler. Waiting for a tool line means
    // the stop is not sent before SIGINT is ignored.
    ASSERT_TRUE(eventually([&] { return !texts("tool").empty(); })) << c.name;
    // The last index before the stop. Entries after it must start with the stop's own notice.
    const size_t before = pm.get_log_since(0).back().i;
    EXPECT_EQ(outcome_result(pm.stop_tool()), ok_result());
    const std::string exit_line = "[poster exited with code " + std::to_string(c.status) + "]";
    ASSERT_TRUE(eventually([&] { return logged(exit_line); })) << c.name;
    const auto after = pm.get_log_since(static_cast<int64_t>(before));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().text, "[stopping tool\u2026]");
    const JobsSnapshot j = pm.jobs();
    EXPECT_EQ(j.tool_exit_code, c.status);
    EXPECT_TRUE(j.tool_stopped) << c.name;
    EXPECT_TRUE(j.tool_finished_at) << c.name;
    // Clearing means the next case's wait for a tool line cannot be met by this case's lines.
    pm.clear_log();
  }
  // A stop with an empty slot still succeeds and carries a note.
  EXPECT_EQ(outcome_result(pm.stop_tool()), (Json{{"ok", true}, {"note", "nothing running"}}));
  // tool_stopped keeps its value from the last case, because no new run has replaced it.
  EXPECT_TRUE(pm.jobs().tool_stopped) << "a stop with nothing running changes no run";

  // A new run starts with neither an end nor a stop; ending on its own it is not "stopped".
  script("tool.py", "import time\ntime.sleep(30)\n");
  ASSERT_EQ(start("poster", "tool.py")["ok"], true);
  EXPECT_FALSE(pm.jobs().tool_stopped);
  EXPECT_EQ(pm.jobs().tool_finished_at, std::nullopt);
  EXPECT_EQ(pm.jobs().tool_exit_code, std::nullopt);
  pm.stop_tool();
}

TEST_F(ToolRunner, EachPhoneHasASlotOfItsOwnAndShutdownStopsEveryOne) {
  // Ignores the interrupt, so each stop waits its first step out before the terminate.
  script("tool.py",
         "import signal, time\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\nprint('up', "
         "flush=True)\ntime.sleep(30)\n");
  // The same launch as start(), but with a phone id, so each phone gets its own slot.
  const auto start_on = [&](const std::string& phone) {
    return outcome_result(pm.start_tool("poster", tools / "tool.py", {}, tools.path(), {},
                                        std::make_shared<ToolOutput>("poster"), phone));
  };
  ASSERT_EQ(start_on("1"), ok_result());
  ASSERT_EQ(start_on("2"), ok_result());
  // Only a second start on the same phone is refused.
  EXPECT_EQ(start_on("2")["error"],
            "poster is already running \u2014 both tools drive the same phone, so stop it first.");
  EXPECT_TRUE(pm.tool_running("1"));
  EXPECT_TRUE(pm.tool_running("2"));
  EXPECT_FALSE(pm.tool_running("3"));
  // Each slot keeps its own run id.
  EXPECT_NE(pm.jobs("1").tool_run_id, pm.jobs("2").tool_run_id);
  // Each slot's lines go to its own run log; once both said "up", both ignore the interrupt.
  ASSERT_TRUE(eventually(
      [&] { return slurp(tools / "run.log") == "up\n" && slurp(tools / "run-2.log") == "up\n"; }));

  // Both children ignore SIGINT, so shutdown has to escalate to terminate on each, and records the
  // program as the one that stopped them.
  pm.shutdown();
  for (const std::string phone : {"1", "2"}) {
    ASSERT_TRUE(eventually([&] { return pm.jobs(phone).tool_exit_code.has_value(); })) << phone;
    EXPECT_EQ(pm.jobs(phone).tool_exit_code, -15) << phone;
    EXPECT_EQ(pm.jobs(phone).tool_stopped_by, StopBy::program) << phone;
  }
}

TEST_F(ToolRunner, AStubbornToolsGrandchildDiesWithTheGroup) {
  write_text(tools / "tool.py", slurp(std::string(TAVRO_SIM_DIR) + "/tools/stubborn_tool.py"));
  ASSERT_EQ(start("poster", "tool.py")["ok"], true);
  ASSERT_TRUE(eventually([&] { return texts("tool").size() >= 1; }));
  const std::string first = texts("tool").front();
  // The stubborn tool's first line ends with the grandchild's pid, after the last space.
  const pid_t grandchild = std::stoi(first.substr(first.rfind(' ') + 1));
  pm.stop_tool();
  ASSERT_TRUE(eventually([&] { return logged("[poster exited with code -9]"); }));
  // The kill reaches the whole process group, so the grandchild ends too, not just the direct
  // child.
  EXPECT_TRUE(eventually([&] { return testing::process_ended(grandchild); })) << first;
}

TEST_F(ToolRunner, ANewRunKeepsItsOwnExitCodeWhileTheOldReaderDrains) {
  // The first run ends at once, but a grandchild keeps its output open and prints late.
  script("first.py",
         "import subprocess, sys\n"
         "subprocess.Popen(['sh', '-c', 'sleep 1; echo late from first'])\n"
         "sys.exit(3)\n");
  script("second.py", "print('second')\n");
  ASSERT_EQ(start("ad_finder", "first.py")["ok"], true);
  // The first child has exited, but its reader stays open while the grandchild holds the output.
  ASSERT_TRUE(eventually([&] { return !pm.tool_running(); }));
  // The slot is free to claim again although the old reader is still draining.
  ASSERT_EQ(start("code_grabber", "second.py")["ok"], true);
  ASSERT_TRUE(eventually([&] { return logged("[ad_finder exited with code 3]"); }));
  ASSERT_TRUE(eventually([&] { return logged("[code_grabber exited with code 0]"); }));
  // Late output from the old run still reaches the live log.
  EXPECT_TRUE(logged("late from first"));
  // The old reader's exit code 3 must not overwrite the new run's 0, nor its name.
  EXPECT_EQ(pm.jobs().tool_exit_code, 0);
  EXPECT_EQ(pm.jobs().tool_name, "code_grabber");
  // Whichever reader ends last, the end time is the new run's own.
  ASSERT_TRUE(pm.jobs().tool_finished_at);
  EXPECT_GE(*pm.jobs().tool_finished_at, *pm.jobs().tool_started_at);
  // The recorded end time may not be later than the moment the new run's exit line was logged.
  EXPECT_LE(*pm.jobs().tool_finished_at, logged_at("[code_grabber exited with code 0]"));
}

TEST_F(ToolRunner, AnUnopenableRunLogLeavesTheRunToTheLiveLog) {
  // The run log's path is taken by a folder, so appending to it fails.
  std::filesystem::create_directories(tools / "run.log");  // a folder cannot be appended to
  script("t.py", "print('only live')\n");
  // The start still succeeds, and the run's lines go only to the live log.
  ASSERT_EQ(start("poster", "t.py")["ok"], true);
  ASSERT_TRUE(eventually([&] { return logged("[poster exited with code 0]"); }));
  EXPECT_TRUE(logged("only live"));
}

TEST_F(ToolRunner, SetupStepsRunOneAtATimeBesideATool) {
  script("slow.py", "import time\nprint('tool line', flush=True)\ntime.sleep(30)\n");
  ASSERT_EQ(start("ad_finder", "slow.py")["ok"], true);
  ASSERT_TRUE(eventually([&] { return logged("tool line"); }));
  // The setup child gets only these variables, so HOME is unset and the shell prints "no home".
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/usr/bin:/bin"},
                                                                {"ONLY", "this"}};
  const std::string shell = "echo \"$ONLY ${HOME:-no home}\"\nsleep 1\nexit 1";
  // The setup step runs alongside the tool because it uses a separate slot. A second step is
  // refused while this one runs.
  EXPECT_EQ(outcome_result(pm.start_setup_fix("venv", shell, "", env)), ok_result());
  EXPECT_EQ(outcome_result(pm.start_setup_fix("brew", "true", "", env)),
            (Json{{"ok", false},
                  {"error", "A setup step (venv) is still running \u2014 let it finish."}}));
  EXPECT_EQ(pm.jobs().setup_name, "venv");
  ASSERT_TRUE(eventually([&] { return logged("[setup:venv finished with code 1]"); }));
  // Setup lines are the "$ " command and the echo. The tool's lines stay under their own source.
  EXPECT_EQ(texts("setup"), (Strings{"$ " + shell, "this no home"}));
  EXPECT_EQ(texts("tool"), Strings{"tool line"});
  EXPECT_EQ(pm.jobs().setup_exit, 1);
  // A working folder that does not exist makes the launch fail with "Failed to launch: ", and the
  // setup slot is left unclaimed.
  EXPECT_EQ(pm.start_setup_fix("x", "true", tools / "missing", env)
                .error.value_or("")
                .rfind("Failed to launch: ", 0),
            0U);
  EXPECT_EQ(pm.jobs().setup_name, std::nullopt);
  pm.shutdown();
  // shutdown interrupts the tool, which does not ignore the signal, so it ends with -2.
  EXPECT_TRUE(eventually([&] { return logged("[ad_finder exited with code -2]"); }));
}

TEST_F(ToolRunner, EachRunningChildHoldsTheSystemActivityUntilItEnds) {
  // The count of activity holds is shared across the whole process, so it must start from zero
  // before this test counts.
  ASSERT_TRUE(eventually([] { return activity_holds() == 0; }))
      << "a reader of an earlier test is still running";
  script("slow.py", "import time\nprint('up', flush=True)\ntime.sleep(30)\n");
  ASSERT_EQ(start("ad_finder", "slow.py")["ok"], true);
  ASSERT_TRUE(eventually([&] { return logged("up"); }));
  EXPECT_EQ(activity_holds(), 1);
  ASSERT_EQ(outcome_result(
                pm.start_setup_fix("wait", "echo set; sleep 30", "", {{"PATH", "/usr/bin:/bin"}})),
            ok_result());
  // Waiting for "set" means the setup child is surely running before its hold is counted.
  ASSERT_TRUE(eventually([&] { return logged("set"); }));
  EXPECT_EQ(activity_holds(), 2) << "the tool and the setup step hold one each";

  // The reader lets go of its hold before it logs the child's end.
  pm.stop_tool();
  ASSERT_TRUE(eventually([&] { return logged("[ad_finder exited with code -2]"); }));
  EXPECT_EQ(activity_holds(), 1) << "the setup step still runs";
  pm.shutdown();
  // shutdown ends the setup step with terminate, which releases the last hold.
  ASSERT_TRUE(eventually([&] { return logged("[setup:wait finished with code -15]"); }));
  EXPECT_EQ(activity_holds(), 0);
}

}  // namespace
}  // namespace tavro
