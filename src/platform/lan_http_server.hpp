// A small HTTP/1.0 server for peers on the local network: GET only, one request per
// connection, answered byte for byte as the handler says and then closed. It is written on
// plain sockets rather than on http_server's Beast stack because every byte of its answers is
// fixed (HTTP/1.0, no Content-Length on some answers, no extra headers) and because it faces
// strangers: every connection is bounded in time and size, and so is their number.
//
// Bounds, each a constructor parameter so tests can pass short ones:
//  - a connection must deliver its whole request head within `head_deadline` of being accepted,
//    and at most `head_limit` bytes of it; a silent or slow client is cut off at the deadline,
//    an oversized head gets 431 at the limit;
//  - writing the answer may take at most `send_deadline`;
//  - at most `max_connections` are served at once, each on a thread of its own; further peers
//    wait in the listen backlog until a slot frees, which the deadlines above guarantee. The
//    threads stay for later connections until the server stops, so a busy server does not
//    start one per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavro {

struct LanHttpLimits {
  std::chrono::milliseconds head_deadline{10'000};
  std::chrono::milliseconds send_deadline{10'000};
  size_t head_limit = 8 * 1024;
  size_t max_connections = 32;
};

// What the handler answers. The server writes the status line, then `Server` and `Date`, then
// `headers` in order, an empty line and `body`; it adds nothing else.
struct LanHttpResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Called on the connection's thread with the request target of a GET (path and query as sent).
// A failure escaping it is answered with a 500 error page.
using LanHttpHandler = std::function<LanHttpResponse(const std::string& target)>;

class LanHttpServer {
 public:
  // Listens on every IPv4 interface at `port` (0 picks a free one) with address reuse on, so a
  // port just released by a stopped server binds again at once, and port sharing off, so a
  // port that another program listens on fails. Raises OSError with the system's text.
  LanHttpServer(uint16_t port, LanHttpHandler handler, std::string server_name,
                LanHttpLimits limits = {});
  // Stops, cuts the connections still being served and waits for their threads, which call
  // the handler and so must not outlive whatever it refers to.
  ~LanHttpServer();
  LanHttpServer(const LanHttpServer&) = delete;
  LanHttpServer& operator=(const LanHttpServer&) = delete;

  uint16_t port() const { return port_; }

  // Ends the accept loop, waits for it and closes the listening socket. Connections being
  // served finish on their own threads. Idempotent.
  void stop();

  // Connections accepted and not yet closed.
  size_t active_connections() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  uint16_t port_ = 0;
};

// "Wed, 16 Dec 2026 14:41:08 GMT": the HTTP date of `when`, independent of the locale.
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace tavro
