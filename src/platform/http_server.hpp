// A small synchronous HTTP/1.1 server: one accept thread, one thread per connection. Used by
// tavro-serve (loopback only); the LAN subscription server has its own on plain sockets
// (lan_http_server.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro {

struct ServerRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  uint16_t local_port = 0;  // the port the request arrived on
  std::optional<std::string> header(const std::string& lower_name) const;
};

struct ServerResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Whether something on this machine already holds 127.0.0.1:`port` (binding there fails), as a
// listener on it or on every address does.
bool local_port_taken(int port);

using RequestHandler = std::function<ServerResponse(const ServerRequest&)>;

class HttpServer {
 public:
  // Binds `address`:`port` (0 picks a free port) and starts serving at once. Raises OSError
  // when the address cannot be bound. Bodies over `body_limit` bytes are refused with 413.
  HttpServer(const std::string& address, uint16_t port, RequestHandler handler,
             size_t body_limit = 64 * 1024 * 1024);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // Stops accepting; connections being served finish their current request. Idempotent.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavro
