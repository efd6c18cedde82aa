// tavro-serve's request routing: the page's files and POST /api/<name> for the bridge.
// Every request must name the loopback address in its Host header (a page on another site
// cannot reach us through DNS rebinding), and every /api/ request must carry the token.
#pragma once

#include <cstdint>
#include <string>

#include "core/api.hpp"
#include "platform/http_server.hpp"

namespace tavro {

struct ServeConfig {
  std::string ui_dir;
  std::string token;
};

ServerResponse route_serve_request(Api& api, const ServeConfig& config, const ServerRequest& req);

}  // namespace tavro
