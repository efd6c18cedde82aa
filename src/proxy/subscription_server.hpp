// The subscription server: the Clash/Stash config served on the local network at
// "/stash.yaml", rendered afresh for every request so that a subscribed phone picks up edits
// at its next refresh.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "platform/lan_http_server.hpp"

namespace tavro {

// Tried in this order; the first one free is used.
inline const std::vector<uint16_t> DEFAULT_PORTS = {9997, 9998, 9999, 10000, 10001};

// Gives the config text; called once per served request, on the request's thread. A failure
// is served as a one-line comment instead of the config.
using ConfigProvider = std::function<std::string()>;

// The answer to a GET of `target`: the config for "/stash.yaml" (any query ignored), else 404.
LanHttpResponse subscription_response(const std::string& target, const ConfigProvider& provider);

// The address phones are given: the user's override when one is set, else the detected LAN
// address (null when neither); and the subscription URL on it once the server has a port.
struct SubscriptionAddress {
  Json lan_ip;
  Json url;  // "http://{lan_ip}:{port}/stash.yaml", or null
};
SubscriptionAddress subscription_address(const Json& detected, const Json& override_ip,
                                         std::optional<uint16_t> port);

class ProxyServer {
 public:
  struct Report {
    bool running = false;
    std::optional<uint16_t> port;      // while running
    std::optional<std::string> error;  // why the last start failed; kept across stops
  };

  // Binds nothing yet. `limits` bound what each peer may cost; `also_named` tells the host
  // names, besides addresses and localhost, that requests may ask by (see lan_http_server.hpp).
  explicit ProxyServer(ConfigProvider config_provider, LanHttpLimits limits = {},
                       LanHttpNames also_named = {});
  // Stops and waits for the connections still being served: they call the provider.
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Stops the running server, then listens on the first of `ports` that binds. False, with
  // `error` "ports {first}–{last} are all in use ({reason})", when none does.
  bool start(const std::vector<uint16_t>& ports = DEFAULT_PORTS);
  // Starts again on the ports of the last start (the product's when it never started).
  bool restart();
  // Ends the running server, if any. Connections being served finish on their own.
  void stop();
  bool running() const;
  // running, port and error seen together.
  Report report() const;

 private:
  void stop_locked();

  std::shared_ptr<const ConfigProvider> config_provider_;
  LanHttpLimits limits_;
  LanHttpNames also_named_;
  mutable std::mutex mutex_;  // start, stop and the reads of the state below
  std::unique_ptr<LanHttpServer> httpd_;
  // Stopped servers whose last connections may still be finishing; dropped once they have.
  std::vector<std::unique_ptr<LanHttpServer>> retired_;
  std::optional<uint16_t> port_;
  std::optional<std::string> error_;
  std::vector<uint16_t> ports_ = DEFAULT_PORTS;  // those of the last start
};

}  // namespace tavro
