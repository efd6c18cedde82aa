#include "app/serve_routes.hpp"

#include "app/frame_route.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "bridge/operations.hpp"
#include "platform/page_files.hpp"

namespace tavro {

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

ServerResponse json_answer(int status, const Json& body) {
  return {status, kJson, {{"Cache-Control", "no-store"}}, json_text(body)};
}

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool host_allowed(const ServerRequest& req, uint16_t port) {
  const auto host = req.header("host");
  if (!host) return false;
  const std::string p = ":" + std::to_string(port);
  return *host == "127.0.0.1" + p || *host == "localhost" + p;
}

bool header_proves_token(const ServeConfig& config, const ServerRequest& req) {
  const auto auth = req.header("authorization");
  return auth && same_secret(*auth, "Bearer " + config.token);
}

ServerResponse api_call(Api& api, const ServeConfig& config, const ServerRequest& req,
                        std::string_view name) {
  const HttpCallAnswer answer =
      answer_http_call(api, name, req.body, header_proves_token(config, req));
  return json_answer(answer.status, answer.result);
}

// The picture, for the header's token or, as an <img> cannot send headers, the query's.
ServerResponse frame(Api& api, const ServeConfig& config, const ServerRequest& req) {
  if (req.method != "GET") return {405, kText, {{"Allow", "GET"}}, "use GET"};
  const auto token = query_parameter(req.target, "token");
  if (!header_proves_token(config, req) && !(token && same_secret(*token, config.token))) {
    return {401,
            kText,
            {{"Cache-Control", "no-store"}},
            "unauthorized — the token is missing or wrong"};
  }
  return frame_response(api, req);
}

}  // namespace

ServerResponse route_serve_request(Api& api, const ServeConfig& config, const ServerRequest& req) {
  if (!host_allowed(req, req.local_port)) {
    return {403, "text/plain; charset=utf-8", {}, "forbidden host"};
  }
  constexpr std::string_view kApi = "/api/";
  if (starts_with(req.target, kApi)) {
    if (req.method != "POST")
      return {405, "text/plain; charset=utf-8", {{"Allow", "POST"}}, "use POST"};
    return api_call(api, config, req, std::string_view(req.target).substr(kApi.size()));
  }
  if (is_frame_request(req)) return frame(api, config, req);
  if (req.method != "GET" && req.method != "HEAD") {
    return {405, "text/plain; charset=utf-8", {{"Allow", "GET"}}, "method not allowed"};
  }
  return page_file_response(config.ui_dir, req.target);
}

}  // namespace tavro
