/*
 * Serves the config that the ConfigProvider renders, through one LanHttpServer at a time, and
 * keeps the state a status view reads. start stops any running server, then tries the given ports
 * in order until one binds, remembering the ports for restart and the last failure for report. A
 * stopped server moves to retired_ and is dropped by a later stop_locked once it has no active
 * connections. Every method takes mutex_ before touching the server, port, error or port list.
 */
#include "proxy/subscription_server.hpp"

#include <algorithm>
#include <exception>

#include "base/errors.hpp"

namespace tavro {

namespace {

constexpr const char* kPath = "/stash.yaml";
constexpr const char* kServerSoftware = "TavroSubscription/1.0";

}  // namespace

LanHttpResponse subscription_response(const std::string& target, const ConfigProvider& provider) {
  // find returns npos when there is no '?', so substr keeps the whole target: "/stash.yaml?t=1"
  // matches, "/stash.yaml/" gives 404.
  if (target.substr(0, target.find('?')) != kPath) {
    return {404, "Not Found", {}, "not found - try /stash.yaml"};
  }
  LanHttpResponse r;
  try {
    r.body = provider();
  } catch (const std::exception& e) {
    // A failing provider still yields a body, one YAML comment line naming the failure, with the
    // same headers as a good config.
    r.body = "# Tavro Control: failed to build config: " + describe_failure(e).text + "\n";
  }
  r.headers = {{"Content-Type", "text/yaml; charset=utf-8"},
               {"Content-Length", std::to_string(r.body.size())},
               {"Cache-Control", "no-store"}};
  return r;
}

ProxyServer::ProxyServer(ConfigProvider config_provider, LanHttpLimits limits,
                         LanHttpNames also_named)
    : config_provider_(std::make_shared<const ConfigProvider>(std::move(config_provider))),
      limits_(limits),
      also_named_(std::move(also_named)) {}

ProxyServer::~ProxyServer() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_locked();
  retired_.clear();
}

SubscriptionAddress subscription_address(const Json& detected, const Json& override_ip,
                                         std::optional<uint16_t> port) {
  // The override counts only when json_truth holds for it. A URL is made only when the chosen
  // address is a string and a port is known.
  SubscriptionAddress a{json_truth(override_ip) ? override_ip : detected, nullptr};
  if (a.lan_ip.is_string() && port) {
    a.url = "http://" + a.lan_ip.get<std::string>() + ":" + std::to_string(*port) + "/stash.yaml";
  }
  return a;
}

bool ProxyServer::restart() {
  std::vector<uint16_t> ports;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The ports are copied and the lock released before start, which takes mutex_ itself; a
    // std::mutex held across that call would deadlock.
    ports = ports_;
  }
  return start(ports);
}

bool ProxyServer::start(const std::vector<uint16_t>& ports) {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_locked();
  ports_ = ports;
  std::string reason = "no ports to try";
  for (const uint16_t port : ports) {
    try {
      const auto provider = config_provider_;
      // A constructor that throws, such as on a busy port, moves on to the next port and keeps its
      // message as the reason.
      httpd_ = std::make_unique<LanHttpServer>(
          port,
          [provider](const std::string& target) {
            return subscription_response(target, *provider);
          },
          kServerSoftware, limits_, also_named_);
      // port_ is read back from the server instead of taken from the loop variable.
      port_ = httpd_->port();
      error_.reset();
      return true;
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  port_.reset();
  // With DEFAULT_PORTS the text reads "ports 9997–10001 are all in use (…)"; with no ports, "ports
  // – are all in use (no ports to try)".
  const std::string first = ports.empty() ? "" : std::to_string(ports.front());
  const std::string last = ports.empty() ? "" : std::to_string(ports.back());
  error_ = "ports " + first + "\u2013" + last + " are all in use (" + reason + ")";
  return false;
}

void ProxyServer::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_locked();
}

void ProxyServer::stop_locked() {
  // Retired servers are pruned before the current one joins them, so it is kept at least until a
  // later stop.
  std::erase_if(retired_, [](const auto& server) { return server->active_connections() == 0; });
  if (httpd_) {
    try {
      httpd_->stop();
    } catch (const std::exception&) {
      // Ending a server that is going away anyway; the fields are reset all the same.
    }
    retired_.push_back(std::move(httpd_));
  }
  port_.reset();
}

bool ProxyServer::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return httpd_ != nullptr;
}

ProxyServer::Report ProxyServer::report() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {httpd_ != nullptr, port_, error_};
}

}  // namespace tavro
