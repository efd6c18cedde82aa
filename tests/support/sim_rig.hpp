// The simulated rig as a test sets it up: sim/bin first on PATH (the phone's, Xcode's and
// macOS's stand-ins), a scenario file of the test's own in TAVRO_SIM, and a WebDriverAgent
// checkout for the launch; and the short waits the tests give the program's supervision, one set
// for every test that starts, stops or watches the rig's processes.
//
// A test program that uses it defines TAVRO_SIM_DIR (the repository's sim/ folder).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/rig.hpp"
#include "platform/process.hpp"
#include "supervision/process_manager.hpp"
#include "support/temp_dir.hpp"

namespace tavro::testing {

inline const std::string SIM_BIN = std::string(TAVRO_SIM_DIR) + "/bin";
// The phone the rig's scenarios list unless a test says otherwise.
inline constexpr const char* SIM_UDID = "00008110-001A2B3C4D5E801E";

// Waits short enough for a test, long enough for a busy machine: a launch gives up after 5 s
// without an answer and is looked at every 50 ms; a stop waits a second at each step.
inline SupervisionTimings quick_timings() {
  using namespace std::chrono_literals;
  SupervisionTimings t;
  t.interrupt_wait = t.terminate_wait = t.kill_wait = 1500ms;
  t.wda_timeout = 5s;
  t.watcher_pause = 50ms;
  t.exit_grace = 100ms;
  t.wda_stop_wait = 2s;
  return t;
}

// The simulated WebDriverAgent alone (python3 -m sim.rig.wda) on the program's ports (or another
// phone's), with `options` of its own (--fps, --width, --udid, …); it prints a line with
// "serving" once it listens.
inline SpawnOptions sim_wda(const std::vector<std::string>& options, int http_port = WDA_PORT,
                            int mjpeg_port = MJPEG_PORT) {
  SpawnOptions o;
  o.argv = {"python3",
            "-m",
            "sim.rig.wda",
            "--http-port",
            std::to_string(http_port),
            "--mjpeg-port",
            std::to_string(mjpeg_port)};
  o.argv.insert(o.argv.end(), options.begin(), options.end());
  o.cwd = std::filesystem::path(TAVRO_SIM_DIR).parent_path().string();
  return o;
}

class SimRig {
 public:
  SimRig() { std::filesystem::create_directories(wda_dir + "/WebDriverAgent.xcodeproj"); }

  TempDir work;
  ScopedEnv path{"PATH", SIM_BIN + ":" + std::getenv("PATH")};
  ScopedEnv sim{"TAVRO_SIM", work / "scenario.json"};
  std::string wda_dir = work / "WebDriverAgent";

  // A scenario of the repository's sim/scenarios/ (e.g. "three_phones"), as text for the test
  // to adjust before it writes it with use_scenario.
  static std::string stock_scenario(const std::string& name) {
    return slurp(std::string(TAVRO_SIM_DIR) + "/scenarios/" + name + ".json");
  }
  void use_scenario(const std::string& text) const { write_text(work / "scenario.json", text); }

  // The scenario: the one phone, WebDriverAgent as `wda` (a JSON object) and `extra` members
  // (text that begins with a comma).
  void scenario(const std::string& wda, const std::string& extra = "") const {
    write_text(work / "scenario.json", std::string(R"({"devices": [{"udid": ")") + SIM_UDID +
                                           R"("}], "wda": )" + wda + extra + "}");
  }
};

}  // namespace tavro::testing
