// tavro-serve: the same Api as the window, served to a browser on 127.0.0.1. For browser
// tests, machines without a display and scripted checks.
//
//   tavro-serve [--port N] [--token T]
//
// Prints one line "Tavro Control serving at http://127.0.0.1:PORT/#token=TOKEN" when ready,
// then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>

#include "app/serve_routes.hpp"
#include "base/console.hpp"
#include "platform/resources.hpp"
#include "platform/startup.hpp"

namespace {

struct Options {
  uint16_t port = 0;
  std::string token;
};

std::string random_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) {
    const auto byte = static_cast<unsigned>(rd() & 0xffU);
    token += hex[byte >> 4U];
    token += hex[byte & 0xfU];
  }
  return token;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--port" || arg == "--token") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--token") {
        options.token = value;
        continue;
      }
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return false;
      options.port = static_cast<uint16_t>(port);
    } else {
      return false;
    }
  }
  if (options.token.empty()) options.token = random_token();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::cerr << "usage: tavro-serve [--port N] [--token T]\n";
    return 2;
  }
  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tavro::prepare_process_environment();
  tavro::Api api;
  const tavro::ServeConfig config{tavro::resources().ui_dir, options.token};
  std::unique_ptr<tavro::HttpServer> server;
  try {
    server = std::make_unique<tavro::HttpServer>(
        "127.0.0.1", options.port, [&api, &config](const tavro::ServerRequest& req) {
          return tavro::route_serve_request(api, config, req);
        });
  } catch (const std::exception& e) {
    std::cerr << "tavro-serve: " << e.what() << "\n";
    return 1;
  }
  tavro::print_line("Tavro Control serving at http://127.0.0.1:" + std::to_string(server->port()) +
                    "/#token=" + options.token);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server->stop();
  api.shutdown();
  // Connections may still be inside a bridge call; leave without tearing objects down under
  // them.
  std::fflush(stdout);
  std::_Exit(0);
}
