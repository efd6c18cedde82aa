// tavro-serve: the same Api as the window, served to a browser on 127.0.0.1. For browser
// tests, machines without a display and scripted checks.
//
//   tavro-serve [--port N] [--token T] [--proxy-ports P,P,...]
//
// --proxy-ports replaces the subscription server's port list (0 = any free port), so that
// several instances (parallel tests) never compete for the product's fixed ports.
//
// Prints one line "Tavro Control serving at http://127.0.0.1:PORT/#token=TOKEN" when ready,
// then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <vector>

#include "app/serve_routes.hpp"
#include "base/console.hpp"
#include "platform/resources.hpp"
#include "platform/startup.hpp"

namespace {

struct Options {
  uint16_t port = 0;
  std::string token;
  std::vector<uint16_t> proxy_ports = tavro::DEFAULT_PORTS;
};

bool parse_port(const std::string& text, uint16_t& port) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool parse_port_list(const std::string& text, std::vector<uint16_t>& ports) {
  ports.clear();
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    uint16_t port = 0;
    if (!parse_port(text.substr(start, comma - start), port)) return false;
    ports.push_back(port);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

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
    if ((arg == "--port" || arg == "--token" || arg == "--proxy-ports") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--token") {
        options.token = value;
      } else if (arg == "--proxy-ports") {
        if (!parse_port_list(value, options.proxy_ports)) return false;
      } else if (!parse_port(value, options.port)) {
        return false;
      }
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
    std::cerr << "usage: tavro-serve [--port N] [--token T] [--proxy-ports P,P,...]\n";
    return 2;
  }
  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tavro::prepare_process_environment();
  tavro::Api api(options.proxy_ports);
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
