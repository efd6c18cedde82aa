// Figures of the setup wizard on the simulated rig, printed, never asserted:
//  1. get_setup_status's wall time beside the sum of the thirteen checks' own times, each check
//     run alone one after the other (the peer: what the call would cost without its workers);
//  2. the same call with one check hung past the check budget: when its error row stood and
//     when the call returned.
// The rig: sim/bin first on PATH, a tools folder laid out by sim/rig/make_tools_dir.py, a
// WebDriverAgent checkout copied from the test fixture, a scenario with one phone.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/api.hpp"
#include "bridge/operations.hpp"
#include "platform/process.hpp"
#include "setup/setup_checks.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tavro;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string make_rig() {
  std::string pattern = (fs::temp_directory_path() / "tavro-setup-bench-XXXXXX").string();
  const std::string home = ::mkdtemp(pattern.data());
  const std::string sim = TAVRO_SIM_DIR;
  run_command({"python3", sim + "/rig/make_tools_dir.py", home + "/tools", "--env",
               "TAVRO_SUPABASE_URL=http://127.0.0.1:9", "--env", "TAVRO_SUPABASE_KEY=k", "--env",
               "ANTHROPIC_API_KEY=a"},
              std::chrono::seconds(60));
  fs::copy(TAVRO_FIXTURES_DIR "/wda-checkout", home + "/WebDriverAgent",
           fs::copy_options::recursive);
  write(home + "/.tavro_control.json",
        "{\"tavro_dir\": \"" + home + "/tools\", \"wda_dir\": \"" + home +
            "/WebDriverAgent\", \"udid\": \"00008110-001A2B3C4D5E801E\"}");
  write(
      home + "/scenario.json",
      R"({"devices": [{"udid": "00008110-001A2B3C4D5E801E", "apps": ["com.wendax.tavroimporter"]}]})");
  ::setenv("PATH", (sim + "/bin:" + std::getenv("PATH")).c_str(), 1);
  ::setenv("TAVRO_SIM", (home + "/scenario.json").c_str(), 1);
  return home;
}

setup::SetupContext context(const std::string& home) {
  setup::SetupContext ctx;
  ctx.tavro_dir = home + "/tools";
  ctx.wda_dir = home + "/WebDriverAgent";
  ctx.udid = "00008110-001A2B3C4D5E801E";
  ctx.env = [dir = ctx.tavro_dir] { return load_tavro_env(Settings{dir, "", ""}); };
  return ctx;
}

}  // namespace

int main() {
  const std::string home = make_rig();
  Api api(home + "/.tavro_control.json", home);
  call_operation(api, "get_setup_status", Json::array());  // warm the file caches once

  constexpr int rounds = 3;
  for (int round = 1; round <= rounds; ++round) {
    double sum = 0;
    double slowest = 0;
    const auto ctx = context(home);
    for (const auto& check : setup::CHECKS) {
      const auto start = Clock::now();
      check.run(ctx);
      const double took = seconds_since(start);
      sum += took;
      slowest = std::max(slowest, took);
    }
    const auto start = Clock::now();
    const Json result = call_operation(api, "get_setup_status", Json::array()).result;
    const double wall = seconds_since(start);
    std::printf(
        "round %d: get_setup_status %.2f s wall | thirteen checks one after another %.2f s | "
        "slowest single check %.2f s | all_required_ok %s\n",
        round, wall, sum, slowest, result["all_required_ok"].dump().c_str());
  }

  // One check hung past the budget: the ad finder's version query sleeps for a minute, so the
  // scripts check runs until both of its queries hit their 10 s limit.
  write(home + "/tools/tavro_ad_finder.py", "import time\ntime.sleep(60)\n");
  write(home + "/tools/tavro_code_grabber.py", "import time\ntime.sleep(60)\n");
  std::printf(
      "check budget %.0f s; the scripts check hangs (two version queries, 10 s limit each)\n",
      std::chrono::duration<double>(setup::CHECK_BUDGET).count());
  const auto ctx = context(home);
  const auto alone_start = Clock::now();
  setup::check_scripts(ctx);
  const double alone = seconds_since(alone_start);
  const auto start = Clock::now();
  const setup::CheckRun result = setup::run_checks(ctx);
  const double wall = seconds_since(start);
  std::string scripts_detail;
  for (const setup::CheckRow& row : result.checks) {
    if (row.id == "scripts") scripts_detail = row.name + ": " + row.detail;
  }
  std::printf("hung check alone %.2f s | run_checks returned after %.2f s | its row: \"%s\"\n",
              alone, wall, scripts_detail.c_str());
  fs::remove_all(home);
  return 0;
}
