/*
 * Serves HTTP/1.x on one bound address, with a thread per connection. The constructor binds and
 * listens, then starts accept_loop, which polls the listening socket and hands each accepted
 * descriptor to a detached thread running serve. That thread reads requests, passes them to the
 * handler and writes the answers until the peer closes, goes silent or the server stops. All these
 * threads share Impl through shared_ptr, so the handler and limits stay alive after the HttpServer
 * object is gone.
 */
#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace tavro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int kIdleSeconds = 30;  // a silent keep-alive connection is closed after this

// A blocking read that waits longer than this fails, which makes serve's read loop end and close
// the connection.
void set_receive_timeout(tcp::socket& socket) {
  timeval tv{kIdleSeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Names are lower-cased so that ServerRequest::header can compare them exactly; repeated fields
// are all kept, in arrival order.
ServerRequest to_request(const http::request<http::string_body>& req, uint16_t port) {
  ServerRequest out;
  out.local_port = port;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    out.headers.emplace_back(ascii_lower(name), std::string(field.value()));
  }
  out.body = req.body();
  return out;
}

http::response<http::string_body> to_response(ServerResponse&& r, unsigned version,
                                              bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  // Set first, so a Content-Type among the handler's headers replaces it, since set overwrites a
  // field of the same name.
  res.set(http::field::content_type, r.content_type);
  for (auto& [name, value] : r.headers) res.set(name, value);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  // Sets Content-Length (or chunking) from the body, which keep-alive needs to find where the
  // response ends.
  res.prepare_payload();
  return res;
}

}  // namespace

// Returns the first match; `lower_name` must already be lower case, because names are stored
// lower-cased.
std::optional<std::string> ServerRequest::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  RequestHandler handler;
  size_t body_limit = 0;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  void accept_loop(const std::shared_ptr<Impl>& self);
  static void serve(const std::shared_ptr<Impl>& self, int fd, tcp protocol);
};

void HttpServer::Impl::accept_loop(const std::shared_ptr<Impl>& self) {
  while (!stopping) {
    // Wait in short slices so that stop() is noticed without closing the socket under us.
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    // The 200 ms slice bounds how long stop() waits for the join; a timeout and a poll error both
    // loop back to check stopping.
    if (::poll(&p, 1, 200) <= 0) continue;
    boost::system::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    // The connection gets a context of its own, so that it never touches this one, which
    // may be gone before the connection ends.
    const tcp protocol = acceptor.local_endpoint().protocol();
    // The thread takes the raw descriptor, since the socket is tied to this loop's context, and
    // its own copy of self.
    std::thread(&Impl::serve, self, socket.release(ec), protocol).detach();
  }
}

void HttpServer::Impl::serve(const std::shared_ptr<Impl>& self, int fd, tcp protocol) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code assigned;
  socket.assign(protocol, fd, assigned);
  // No socket owns the descriptor yet, so it must be closed here or it leaks.
  if (assigned) {
    ::close(fd);
    return;
  }
  set_receive_timeout(socket);
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser for each request, while the buffer is kept, so bytes already read of a
    // pipelined next request are not lost.
    http::request_parser<http::string_body> parser;
    parser.body_limit(self->body_limit);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      auto res =
          to_response({413, "text/plain; charset=utf-8", {}, "request body too large"}, 11, false);
      http::write(socket, res, ec);
      break;
    }
    if (ec) break;
    const auto& req = parser.get();
    ServerResponse answer;
    try {
      answer = self->handler(to_request(req, self->port));
    } catch (const std::exception& e) {
      // A handler exception becomes a 500 whose body is its text, and the connection stays usable.
      answer = {500, "text/plain; charset=utf-8", {}, e.what()};
    }
    // Once the server stops, the request in hand is still answered, but the connection then
    // closes.
    const bool keep_alive = req.keep_alive() && !self->stopping;
    auto res = to_response(std::move(answer), req.version(), keep_alive);
    http::write(socket, res, ec);
    if (ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

HttpServer::HttpServer(const std::string& address, uint16_t port, RequestHandler handler,
                       size_t body_limit)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->body_limit = body_limit;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) throw value_error("not an IP address: " + address);
  const tcp::endpoint endpoint(ip, port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw os_error(ec.message() + ": " + address + ":" + std::to_string(port));
  // Read back from the socket, so a requested port of 0 reports the one the system chose.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The loop runs on the raw Impl pointer and is given impl_ as the self that it copies into each
  // connection thread.
  impl_->accept_thread = std::thread(&Impl::accept_loop, impl_.get(), impl_);
}

HttpServer::~HttpServer() {
  stop();
}

uint16_t HttpServer::port() const {
  return impl_->port;
}

void HttpServer::stop() {
  // exchange makes a second call, such as the destructor's after an explicit stop, return at once.
  if (impl_->stopping.exchange(true)) return;
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  boost::system::error_code ignored;
  // Closed only after the join, so accept_loop never polls a closed descriptor; connections
  // already accepted keep running.
  impl_->acceptor.close(ignored);
}

// Probes by binding the loopback port: a failed bind counts as taken, while failing to create the
// socket counts as free.
bool local_port_taken(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return taken;
}

}  // namespace tavro
