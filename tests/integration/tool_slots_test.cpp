// A tool slot per phone, driven through the operations as the page does, on the simulated rig's
// three phones: two tools at once on two phones, each told its own phone and stopped alone, the
// scripts that cannot drive another phone refused, and the removal of a phone refused while it
// is at work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "bridge/encode_link.hpp"
#include "bridge/operations.hpp"
#include "bridge/result.hpp"
#include "core/api.hpp"
#include "platform/process.hpp"
#include "support/process_facts.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/three_phones.hpp"
#include "support/wait.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::slurp;
using testing::write_text;
using Strings = std::vector<std::string>;

constexpr const char* kUdid = testing::SIM_UDID;
constexpr const char* kBenchUdid = "00008030-001A2B3C4D5E802E";

// Stands in for both tools: says what it was given, writes a diagnostic line into its output
// folder, then runs until interrupted (or ends at once when asked --from-profile). It reads
// TAVRO_WDA_URL, as every tool must to run on another phone.
constexpr const char* kToldTool = R"(import os, sys, time
print("argv " + " ".join(sys.argv[1:]), flush=True)
for name in ("TAVRO_UDID", "TAVRO_WDA_URL", "TAVRO_STREAM_URL", "TAVRO_OUTPUT_DIR"):
    print(name + "=" + os.environ.get(name, "<unset>"), flush=True)
out = os.path.join(os.environ.get("TAVRO_OUTPUT_DIR", os.getcwd()), "tavro_ads_output")
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "debug_frames.log"), "a") as log:
    log.write("frame on " + os.environ.get("TAVRO_UDID", "the first phone") + "\n")
print("ready", flush=True)
if "--from-profile" in sys.argv:
    sys.exit(0)
while True:
    time.sleep(0.05)
)";

// A tool written for one phone: it reaches WebDriverAgent at the first phone's port.
constexpr const char* kOnePhoneTool = R"(import urllib.request
urllib.request.urlopen("http://localhost:8100/status")
)";

class ToolSlots : public ::testing::Test, protected testing::ThreePhonesRig {
 protected:
  std::string tools = work / "tools";

  void SetUp() override {
    const Json scn = use_three_phones();
    std::filesystem::create_directories(tools + "/venv/bin");
    std::filesystem::create_symlink(*find_program("python3"), tools + "/venv/bin/python");
    for (const char* script : {"tavro_ad_finder.py", "tavro_code_grabber.py"}) {
      write_text(tools + "/" + script, kToldTool);
    }
    // A key the env file may hold: another phone's runs are told their own after it.
    write_text(tools + "/tavro.env", "TAVRO_WDA_URL=http://localhost:1\n");
    write_text(
        work / ".tavro_control.json",
        Json{{"wda_dir", wda_dir}, {"udid", kUdid}, {"tavro_dir", tools}, {"keep_alive", false}}
            .dump());
    api = std::make_unique<Api>(work / ".tavro_control.json", work.path(), testing::quick_timings(),
                                std::vector<uint16_t>{0});
    list_other_two(scn);
  }

  void TearDown() override {
    api->shutdown();
    // Every forward this program started has ended (others on the machine are not ours).
    EXPECT_TRUE(eventually([] { return our_forwards().empty(); }))
        << ::testing::PrintToString(our_forwards());
  }

  // The command lines of the forwards this test's program runs.
  static Strings our_forwards() {
    Strings out;
    for (const pid_t child : testing::children_of(::getpid())) {
      const auto facts = testing::process_facts(child);
      if (facts && !facts->zombie && facts->command_line.find("iproxy") != std::string::npos) {
        out.push_back(facts->command_line);
      }
    }
    return out;
  }

  Json phone(const std::string& id) {
    const Json phones = call("get_phones")["phones"];
    for (const Json& p : phones) {
      if (p["id"] == id) return p;
    }
    return nullptr;
  }

  // The status entry of phone `id`.
  Json entry(const std::string& id) {
    const Json phones = call("get_status")["phones"];
    for (const Json& p : phones) {
      if (p["id"] == id) return p;
    }
    return nullptr;
  }

  // The live log's entries as the page reads them.
  std::vector<Json> log_entries() {
    return call("get_live_log", {0})["lines"].get<std::vector<Json>>();
  }

  // The tool lines of the live log from phone `id`, by the entry's `phone` (none: phone 1).
  Strings tool_lines(const std::string& id) {
    Strings out;
    for (const Json& e : log_entries()) {
      const std::string from = e.contains("phone") ? e["phone"].get<std::string>() : "1";
      if (e["src"] == "tool" && from == id) out.push_back(e["text"]);
    }
    return out;
  }

  bool ready(const std::string& id) {
    const Strings lines = tool_lines(id);
    return std::find(lines.begin(), lines.end(), "ready") != lines.end();
  }

  // The run events told of phone `id`, as "kind:name".
  Strings run_events(const std::string& id) {
    Strings out;
    const Json events = call("get_events", {0})["events"];
    for (const Json& e : events) {
      if (e["kind"] != "link_changed" && e["phone"] == id) {
        out.push_back(e["kind"].get<std::string>() + ":" + e["name"].get<std::string>());
      }
    }
    return out;
  }
};

TEST_F(ToolSlots, TwoPhonesRunAToolEachAtOnceEachToldItsOwnPhoneAndEachStopsAlone) {
  const Json bench = phone(two);
  const std::string wda_url = "http://localhost:" + std::to_string(bench["wda_port"].get<int>());
  const std::string stream_url =
      "http://localhost:" + std::to_string(bench["stream_port"].get<int>());
  const std::string out = tools + "/phones/" + two;

  ASSERT_EQ(call("start_ad_finder", {Json{{"phone", two}, {"target_ads", 3}}}), ok_result());
  ASSERT_EQ(call("start_code_grabber", {Json{{"phone", nullptr}}}), ok_result());
  ASSERT_TRUE(eventually([&] { return ready("1") && ready(two); })) << log_entries().size();

  // Phone 2's ad finder: its UDID, its ports, its output folder, over the env file's key.
  EXPECT_EQ(tool_lines(two),
            (Strings{"argv --udid " + std::string(kBenchUdid) + " --target-ads 3",
                     "TAVRO_UDID=" + std::string(kBenchUdid), "TAVRO_WDA_URL=" + wda_url,
                     "TAVRO_STREAM_URL=" + stream_url, "TAVRO_OUTPUT_DIR=" + out, "ready"}));
  EXPECT_TRUE(std::filesystem::is_directory(out));
  // Phone 1's code grabber as it always ran: the env file's entries and nothing more.
  EXPECT_EQ(tool_lines("1"),
            (Strings{"argv --duration 60", "TAVRO_UDID=<unset>", "TAVRO_WDA_URL=http://localhost:1",
                     "TAVRO_STREAM_URL=<unset>", "TAVRO_OUTPUT_DIR=<unset>", "ready"}));

  // Phone 1's entries keep their four members; phone 2's every entry, its command line and
  // the tool's lines alike, names the phone.
  for (const Json& e : log_entries()) {
    if (e.contains("phone")) {
      EXPECT_EQ(e["phone"], two) << e;
      EXPECT_EQ(e.size(), 5U) << e;
    } else {
      EXPECT_EQ(e.size(), 4U) << e;
    }
  }
  // Each phone's lines go to its own run log.
  EXPECT_EQ(slurp(tools + "/run.log").find(kBenchUdid), std::string::npos);
  EXPECT_NE(slurp(tools + "/run-" + two + ".log").find("TAVRO_UDID=" + std::string(kBenchUdid)),
            std::string::npos);
  EXPECT_EQ(slurp(tools + "/run-" + two + ".log").find("--duration"), std::string::npos);

  // The status: the top level is phone 1's run, each entry its own phone's.
  const Json status = call("get_status");
  EXPECT_EQ(status["tool"]["name"], "code_grabber");
  EXPECT_EQ(status["phones"][0]["tool"], status["tool"]);
  const Json bench_tool = entry(two)["tool"];
  EXPECT_EQ(bench_tool["name"], "ad_finder");
  EXPECT_EQ(bench_tool["running"], true);
  EXPECT_NE(bench_tool["run_id"], status["tool"]["run_id"]);
  EXPECT_EQ(entry(three)["tool"]["running"], false);
  EXPECT_EQ(entry(three)["tool"]["run_id"], nullptr);

  // Each phone's diagnostic logs are read from its own output folder.
  EXPECT_EQ(call("read_log_file", {"debug_frames", 10, two})["lines"],
            Json::array({"frame on " + std::string(kBenchUdid)}));
  EXPECT_EQ(call("read_log_file", {"debug_frames"})["lines"],
            Json::array({"frame on the first phone"}));
  EXPECT_EQ(call("read_log_file", {"ai_decisions", 10, two})["note"],
            "phones/" + two + "/tavro_ads_output/ai_decisions.log doesn't exist yet");

  // And its poster's posts.
  write_text(out + "/tavro_poster_output/posts.csv", "timestamp,item\n2026-01-02,bench.jpg\n");
  EXPECT_EQ(call("get_poster_posts", {40, two})["posts"][0]["item"], "bench.jpg");
  EXPECT_EQ(call("get_poster_posts")["posts"], Json::array());

  // Phone 2 stopped alone; phone 1's tool runs on.
  EXPECT_EQ(call("stop_tool", {two}), ok_result());
  ASSERT_TRUE(eventually([&] { return entry(two)["tool"]["end"] == "stopped"; })) << entry(two);
  EXPECT_EQ(call("get_status")["tool"]["running"], true);
  EXPECT_EQ(call("stop_tool", {two}), ok_note("nothing running"));
  EXPECT_EQ(call("stop_tool", {"7"}), error_result("There is no phone 7."));
  EXPECT_EQ(call("stop_tool", {nullptr}), ok_result());
  ASSERT_TRUE(eventually([&] { return call("get_status")["tool"]["end"] == "stopped"; }));
  EXPECT_EQ(entry(two)["tool"]["end"], "stopped");

  EXPECT_EQ(run_events(two), (Strings{"run_started:ad_finder", "run_ended:ad_finder"}));
  EXPECT_EQ(run_events("1"), (Strings{"run_started:code_grabber", "run_ended:code_grabber"}));
}

TEST_F(ToolSlots, ARunThatEndsByItselfOnAnotherPhoneIsToldNamingThePhone) {
  ASSERT_EQ(call("start_code_grabber", {Json{{"phone", two}, {"from_profile", true}}}),
            ok_result());
  ASSERT_TRUE(eventually([&] { return api->notices().last() >= 1; }));
  EXPECT_EQ(api->notices().since(0)[0].words.title, "Code grabber finished on Bench iPhone");
  EXPECT_EQ(entry(two)["tool"]["exit_code"], 0);
  EXPECT_EQ(call("get_status")["tool"]["name"], nullptr) << "phone 1's slot was never used";
}

TEST_F(ToolSlots, ALauncherRefusesWhatCannotRunOnThePhoneItNames) {
  write_text(tools + "/tavro_code_grabber.py", kOnePhoneTool);
  std::filesystem::remove(tools + "/tavro_ad_finder.py");
  struct Case {
    const char* op;
    Json opts;
    std::string error;
  } cases[] = {
      {"start_code_grabber", Json{{"phone", two}},
       "tavro_code_grabber.py does not read TAVRO_WDA_URL, so started on Bench iPhone it would "
       "drive phone 1 instead. The README\u2019s section \u201cTools on several phones\u201d says "
       "what a tool reads to drive its own phone."},
      {"start_code_grabber", Json{{"phone", "7"}}, "There is no phone 7."},
      {"start_ad_finder", Json{{"phone", two}},
       "Script not found: " + tools +
           "/tavro_ad_finder.py. Add the file to your tavro-phone folder and try again."},
      {"start_poster", Json{{"phone", "7"}, {"folder", tools}}, "There is no phone 7."},
      {"start_poster", Json{{"phone", two}}, "Pick a valid image folder first."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.op, {c.opts}), error_result(c.error)) << c.op << " " << c.opts;
  }
  const Json wrong = call("start_code_grabber", {Json{{"phone", 2}}});
  EXPECT_EQ(wrong["ok"], false);
  EXPECT_NE(wrong["error"].get<std::string>().find("phone must be a text"), std::string::npos)
      << wrong;
  // Nothing ran anywhere, and the refused phone got no output folder.
  EXPECT_FALSE(std::filesystem::exists(tools + "/phones/" + two));
  EXPECT_EQ(call("get_events", {0})["events"], Json::array());
  // On phone 1 the same script is what it always was.
  EXPECT_EQ(call("start_code_grabber", {Json::object()}), ok_result());
}

TEST_F(ToolSlots, APhoneAtWorkOrTheFirstIsNotRemovedAndARemovedOneIsGone) {
  ASSERT_EQ(call("start_ad_finder", {Json{{"phone", two}}}), ok_result());
  ASSERT_EQ(call("start_phone_link", {three}), ok_result());
  ASSERT_TRUE(eventually([&] { return entry(three)["link"]["state"] == "failed"; }, 30s));
  struct Case {
    Json id;
    std::string error;
  } cases[] = {
      {"1", "Phone 1 cannot be removed: it is the phone the settings name."},
      {"7", "There is no phone 7."},
      {two, "Bench iPhone is still running ad_finder \u2014 stop it before removing the phone."},
      {three,
       "Spare iPhone\u2019s phone link is still running \u2014 stop it before removing the "
       "phone."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("remove_phone", {c.id}), error_result(c.error)) << c.id;
  }
  EXPECT_EQ(call("get_phones")["phones"].size(), 3U);

  // Stopped, each goes; phone 3's forwards, still up beside its failed launch, stop with it.
  ASSERT_EQ(call("stop_tool", {two}), ok_result());
  ASSERT_TRUE(eventually([&] { return entry(two)["tool"]["running"] == false; }));
  EXPECT_EQ(call("remove_phone", {two}), ok_result());
  ASSERT_EQ(call("stop_wda", {three}), ok_result());
  ASSERT_TRUE(eventually([&] { return entry(three)["link"]["state"] == "down"; }));
  const int three_wda = phone(three)["wda_port"].get<int>();
  EXPECT_EQ(call("remove_phone", {three}), ok_result());
  EXPECT_TRUE(eventually([&] {
    const Strings up = our_forwards();
    return std::none_of(up.begin(), up.end(), [&](const std::string& line) {
      return line.find("iproxy " + std::to_string(three_wda) + " ") != std::string::npos;
    });
  })) << ::testing::PrintToString(our_forwards());

  EXPECT_EQ(call("get_phones")["phones"].size(), 1U);
  EXPECT_EQ(call("get_status")["phones"].size(), 1U);
  for (const std::string& gone : {two, three}) {
    const std::string words = "There is no phone " + gone + ".";
    EXPECT_EQ(call("start_iproxy", {gone}), error_result(words));
    EXPECT_EQ(call("stop_tool", {gone}), error_result(words));
    EXPECT_EQ(call("remove_phone", {gone}), error_result(words));
  }
}

}  // namespace
}  // namespace tavro
