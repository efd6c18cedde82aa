// Live-log throughput: a flood of short tool lines through the real tool runner (reader thread,
// ring, run.log, found-ad matching) until its exit line is in the log; then get_live_log on a
// full ring; beside it, a plain Python reader doing the same work on the same producer.
// Prints figures; asserts nothing about speed.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "base/json_value.hpp"
#include "core/api.hpp"
#include "bridge/operations.hpp"
#include "platform/process.hpp"
#include "runs/tool_output.hpp"
#include "supervision/process_manager.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool exit_line_seen(const tavro::ProcessManager& pm, int64_t& cursor) {
  for (const auto& e : pm.get_log_since(cursor)) {
    cursor = e.i;
    if (e.src == tavro::LogSource::app && e.text.rfind("[ad_finder exited", 0) == 0) return true;
  }
  return false;
}

// One run of `lines` lines; returns lines per second.
double run_flood(tavro::ProcessManager& pm, const std::string& tools, long lines) {
  const auto before = pm.get_log_since(-1);
  int64_t cursor = before.empty() ? 0 : before.back().i;  // earlier runs' exit lines don't count
  const auto start = Clock::now();
  const auto r = pm.start_tool("ad_finder", tools + "/flood.py", {"--lines", std::to_string(lines)},
                               tools, {}, std::make_shared<tavro::ToolOutput>("ad_finder"));
  if (!r.ok()) {
    std::printf("start failed: %s\n", r.error->c_str());
    std::exit(1);
  }
  while (!exit_line_seen(pm, cursor)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double secs = seconds_since(start);
  std::printf(
      "  %ld lines in %.3f s: %.0f lines/s, ads found %lld, peak RSS %ld KiB\n", lines, secs,
      lines / secs,
      static_cast<long long>(
          tavro::ToolOutput::findings_of(pm.jobs().tool_output.get())["ads_found"].get<int64_t>()),
      peak_rss_kib());
  return lines / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const fs::path tools = fs::temp_directory_path() / ("tavro-bench-" + std::to_string(getpid()));
  fs::create_directories(tools / "venv/bin");
  fs::copy_file(TAVRO_FLOOD_PRODUCER, tools / "venv/bin/python");
  std::fclose(std::fopen((tools / "flood.py").c_str(), "w"));

  std::printf("live log: %ld lines through the tool runner\n", lines);
  tavro::ProcessManager pm;
  const double ours = run_flood(pm, tools, lines);
  std::printf("  run.log: %ju bytes\n", static_cast<uintmax_t>(fs::file_size(tools / "run.log")));
  run_flood(pm, tools, lines * 2);  // twice as long: memory must not grow with it

  // get_live_log on a full ring, as the page calls it: JSON arguments in, a JSON text out.
  {
    std::FILE* env = std::fopen((tools / "tavro.env").c_str(), "w");
    std::fputs("TAVRO_FLOOD_LINES=9000\n", env);
    std::fclose(env);
    tavro::Api api(tools / "settings.json", tools.string(), {}, {0});
    const tavro::Json dir = tavro::Json::array({{{"tavro_dir", tools.string()}}});
    tavro::call_operation(api, "save_app_settings", dir);
    std::fclose(std::fopen((tools / "tavro_ad_finder.py").c_str(), "w"));
    const auto started =
        tavro::call_operation(api, "start_ad_finder", tavro::Json::array({tavro::Json::object()}));
    if (started.result["ok"] != true) {
      std::printf("start failed: %s\n", started.result.dump().c_str());
      return 1;
    }
    for (bool done = false; !done;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto log = tavro::call_operation(api, "get_live_log", tavro::Json::array({-1})).result;
      for (const auto& e : log["lines"])
        done = done || e["text"].get<std::string>().rfind("[ad_finder exited", 0) == 0;
    }
    const tavro::Json since = tavro::Json::array({0});
    const auto start = Clock::now();
    long calls = 0;
    size_t bytes = 0;
    while (seconds_since(start) < 2.0) {
      bytes = tavro::json_text(tavro::call_operation(api, "get_live_log", since).result).size();
      ++calls;
    }
    std::printf("get_live_log(0) on a full ring (8000 entries, %zu bytes of JSON): %.0f calls/s\n",
                bytes, calls / seconds_since(start));
    const auto tail_start = Clock::now();
    long tail_calls = 0;
    const tavro::Json near_end = tavro::Json::array({9000 + 2 - 10});
    while (seconds_since(tail_start) < 1.0) {
      tavro::call_operation(api, "get_live_log", near_end);
      ++tail_calls;
    }
    std::printf("get_live_log for the last few entries of a full ring: %.0f calls/s\n",
                tail_calls / seconds_since(tail_start));
  }

  const std::string run_log = (tools / "python-run.log").string();
  const auto peer = tavro::run_command(
      {"python3", TAVRO_PYTHON_READER, run_log, (tools / "venv/bin/python").string(), "-u", "x",
       "--lines", std::to_string(lines)},
      std::chrono::minutes(10));
  std::printf("%s", peer.output.c_str());
  std::smatch m;
  if (std::regex_search(peer.output, m, std::regex(R"((\d+) lines in ([0-9.]+) s)"))) {
    const double theirs = std::stod(m[1]) / std::stod(m[2]);
    std::printf("python reader: %.0f lines/s; ratio ours/python: %.2f\n", theirs, ours / theirs);
  }
  fs::remove_all(tools);
  return 0;
}
