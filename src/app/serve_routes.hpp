// tavro-serve's request routing: the page's files, POST /api/<name> for the bridge and GET /frame
// for the preview's picture (frame_route.hpp). Every request must name the loopback address in
// its Host header (a page on another site cannot reach us through DNS rebinding); every /api/
// request must carry the token in its Authorization header, and /frame there or in its `token`
// query parameter.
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
