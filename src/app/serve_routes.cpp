#include "app/serve_routes.hpp"

#include <filesystem>
#include <system_error>

#include "base/files.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "bridge/operations.hpp"

namespace fs = std::filesystem;

namespace tavro {

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";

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

std::string mime_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return kJson;
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

ServerResponse not_found() {
  return {404, "text/plain; charset=utf-8", {}, "not found"};
}

ServerResponse static_file(const ServeConfig& config, std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  auto rel = percent_decode(target);
  if (!rel || rel->empty() || (*rel)[0] != '/') return not_found();
  if (*rel == "/") rel = "/index.html";
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(config.ui_dir, ec);
  const fs::path file = fs::weakly_canonical(root / rel->substr(1), ec);
  // The file must lie inside the page's folder, whatever "..", links or encodings say.
  const auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (ec || end != root.end() || !fs::is_regular_file(file, ec)) return not_found();
  auto bytes = read_file(file.string());
  if (!bytes) return not_found();
  return {200, mime_type(file), {{"Cache-Control", "no-store"}}, std::move(*bytes)};
}

ServerResponse api_call(Api& api, const ServeConfig& config, const ServerRequest& req,
                        std::string_view name) {
  const auto auth = req.header("authorization");
  const bool authorized = auth && same_secret(*auth, "Bearer " + config.token);
  const HttpCallAnswer answer = answer_http_call(api, name, req.body, authorized);
  return json_answer(answer.status, answer.result);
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
  if (req.method != "GET" && req.method != "HEAD") {
    return {405, "text/plain; charset=utf-8", {{"Allow", "GET"}}, "method not allowed"};
  }
  return static_file(config, req.target);
}

}  // namespace tavro
