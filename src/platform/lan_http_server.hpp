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
//    start one per request;
//  - one peer address holds at most `per_peer_connections` of those slots with its request
//    still awaited, so a peer that opens many idle connections cannot keep the others waiting.
//    A connection beyond that is answered at once, without taking a slot, with
//    "503 Service Unavailable" and `Retry-After: 1`, and closed once the peer has closed its
//    side or after a second (closing with the request unread would reset the connection, and
//    the reset could overtake the answer). A connection stops counting against its peer once
//    its answer is ready, before it is written, so a client that reconnects as soon as it has
//    read an answer is never turned away.
//
// It answers only requests that name it by address: with a Host header that is an IPv4
// address, a bracketed IPv6 address or `localhost` (any case), each with or without a port, or
// with no Host at all (HTTP/1.0). A web page can point a name of its own at this machine (DNS
// rebinding) and read the answers as its own; the browser still sends that name, which gets
// 421 Misdirected Request and none of the handler's bytes. A name the user gave the server
// (`also_named`, asked with the name in lower case and without its port) is answered as well:
// a name the user chose is not a stranger's. Two Host headers, or header lines
// that leave the host in doubt, get 400. The handler is not called for either.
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
  // Half the pool: room for other peers, and for a benchmark's 16 connections from one address.
  size_t per_peer_connections = 16;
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

// Whether a host name, other than an address or localhost, names this server. Called on the
// connection's thread.
using LanHttpNames = std::function<bool(const std::string& name)>;

class LanHttpServer {
 public:
  // Listens on every IPv4 interface at `port` (0 picks a free one) with address reuse on, so a
  // port just released by a stopped server binds again at once, and port sharing off, so a
  // port that another program listens on fails. Raises OSError with the system's text.
  LanHttpServer(uint16_t port, LanHttpHandler handler, std::string server_name,
                LanHttpLimits limits = {}, LanHttpNames also_named = {});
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
