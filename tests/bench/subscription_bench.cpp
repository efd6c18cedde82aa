// Subscription server throughput: wrk against "/stash.yaml", every answer rendered afresh from
// the settings file as the product does, and in the same run against Python's http.server
// serving the same text as a file. Prints requests per second of each and their ratio; asserts
// nothing about speed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/process.hpp"
#include "proxy/clash_config.hpp"
#include "proxy/subscription_server.hpp"
#include "settings/proxy_flags.hpp"
#include "settings/settings_store.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSeconds = "10";
constexpr const char* kConnections = "16";

struct WrkFigures {
  double requests_per_second = 0;
  std::string errors;  // wrk's own lines about socket errors and non-2xx answers
};

WrkFigures run_wrk(uint16_t port, const std::string& path) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  const auto r =
      tavro::run_command({"wrk", "-t2", "-c", kConnections, "-d", std::string(kSeconds) + "s", url},
                         std::chrono::seconds(60));
  WrkFigures figures;
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    figures.requests_per_second = std::stod(m[1]);
  } else {
    std::printf("wrk gave no figure:\n%s\n", r.output.c_str());
  }
  for (const char* what : {"Socket errors[^\n]*", "Non-2xx or 3xx responses[^\n]*"}) {
    if (std::regex_search(r.output, m, std::regex(what))) figures.errors += "  " + m.str() + "\n";
  }
  return figures;
}

// Python's http.server on a free port; its port from the line it prints once listening.
std::shared_ptr<tavro::Process> python_server(const std::string& folder, uint16_t& port) {
  tavro::SpawnOptions options;
  options.argv = {"python3", "-u",        "-m",          "http.server", "0",
                  "--bind",  "127.0.0.1", "--directory", folder};
  options.output = tavro::OutputMode::stdout_only;
  auto process = tavro::Process::spawn(options);
  std::string seen;
  char buffer[512];
  const std::regex ready(R"(port (\d+))");
  std::smatch m;
  while (!std::regex_search(seen, m, ready)) {
    const ssize_t n = ::read(process->output_fd(), buffer, sizeof buffer);
    if (n <= 0) {
      std::printf("python3 -m http.server did not start\n");
      std::exit(1);
    }
    seen.append(buffer, static_cast<size_t>(n));
  }
  port = static_cast<uint16_t>(std::stoi(m[1]));
  return process;
}

}  // namespace

int main() {
  if (!tavro::find_program("wrk")) {
    std::printf("wrk is not installed (scripts/bootstrap installs it)\n");
    return 1;
  }
  const fs::path home = fs::temp_directory_path() / ("tavro-sub-bench-" + std::to_string(getpid()));
  fs::create_directories(home);
  const tavro::SettingsStore store((home / ".tavro_control.json").string(), home.string());
  tavro::Json proxies = tavro::Json::array();
  for (int i = 0; i < 8; ++i) {
    proxies.push_back(tavro::clean_proxy({{"id", std::to_string(i)},
                                          {"name", "Proxy " + std::to_string(i)},
                                          {"type", i % 2 ? "http" : "socks5"},
                                          {"host", "10.0.0." + std::to_string(i + 2)},
                                          {"port", 1080 + i},
                                          {"username", "user"},
                                          {"password", "secret"}}));
  }
  tavro::store_proxies(store, proxies);
  const std::string yaml = tavro::build_clash_yaml(proxies, "tiktok");
  std::ofstream(home / "stash.yaml", std::ios::binary) << yaml;

  // The program's own config provider: both flags from the file, rendered, per request.
  tavro::ProxyServer server([&store] {
    const tavro::SubscriptionFlags flags = tavro::stored_subscription_flags(store);
    return tavro::build_clash_yaml(flags.proxies, flags.routing);
  });
  server.start({0});
  const uint16_t ours_port = *server.report().port;
  uint16_t python_port = 0;
  const auto python = python_server(home.string(), python_port);

  std::printf("GET /stash.yaml (%zu bytes, 8 proxies), wrk %s connections for %s s each\n",
              yaml.size(), kConnections, kSeconds);
  const WrkFigures ours = run_wrk(ours_port, "/stash.yaml");
  std::printf("  subscription server, rendered per request: %10.0f requests/s\n%s",
              ours.requests_per_second, ours.errors.c_str());
  // The same server answering a fixed text: what the listener costs without the settings read
  // and the rendering.
  tavro::ProxyServer fixed([&yaml] { return yaml; });
  fixed.start({0});
  const WrkFigures bare = run_wrk(*fixed.report().port, "/stash.yaml");
  std::printf("  subscription server, a fixed text:         %10.0f requests/s\n%s",
              bare.requests_per_second, bare.errors.c_str());
  fixed.stop();
  const WrkFigures theirs = run_wrk(python_port, "/stash.yaml");
  std::printf("  python3 -m http.server, a static file:     %10.0f requests/s\n%s",
              theirs.requests_per_second, theirs.errors.c_str());
  if (theirs.requests_per_second > 0) {
    std::printf("  ratio: %.1fx Python (goal 10x, floor 5x)\n",
                ours.requests_per_second / theirs.requests_per_second);
  }

  python->signal_group(SIGTERM);
  python->wait_for(std::chrono::seconds(5));
  server.stop();
  fs::remove_all(home);
  return 0;
}
