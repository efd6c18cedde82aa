#include "platform/lan_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace tavro {

using Clock = std::chrono::steady_clock;

struct LanHttpServer::Shared {
  LanHttpHandler handler;
  LanHttpNames also_named;
  std::string server_name;
  LanHttpLimits limits;
  int listen_fd = -1;
  int wake_read = -1;  // the accept loop polls this too; a byte here means "stop"
  int wake_write = -1;
  std::thread accept_thread;

  struct Accepted {
    int fd;
    in_addr_t peer;  // the peer's IPv4 address, as accept gave it
    std::chrono::steady_clock::time_point when;
  };

  std::mutex mutex;                    // guards the members below
  std::condition_variable slot_freed;  // a connection closed, or a worker ended
  std::condition_variable work;        // a connection waits in `pending`, or stopping
  bool stopping = false;
  std::set<int> connections;  // accepted and not closed yet, so the destructor can cut them
  // Connections turned away (their peer had used up its share): answered, and read by the one
  // lingering thread until the peer closes or `until` passes; they hold no slot.
  struct TurnedAway {
    int fd;
    Clock::time_point until;
  };
  std::vector<TurnedAway> turned_away;
  bool lingering = false;     // the lingering thread runs
  int linger_wake_read = -1;  // a byte here: `turned_away` changed
  int linger_wake_write = -1;
  std::deque<Accepted> pending;
  // Per peer address, its connections whose answer is not being written yet; a peer is
  // listed only while it has some.
  std::map<in_addr_t, size_t> peer_shares;
  // Threads that serve connections. There are never fewer than connections, so no accepted
  // connection waits behind another; they stay for the next ones until the server stops.
  size_t workers = 0;
};

namespace {

// accept4, pipe2 and MSG_NOSIGNAL are not everywhere (macOS): set the flags one by one.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// A peer that went away must not kill the process with SIGPIPE.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
void set_nosigpipe(int /*fd*/) {}
#else
constexpr int kSendFlags = 0;
void set_nosigpipe(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}
#endif

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int left = remaining_ms(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, left);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The end of the request head: an empty line, after CR LF or bare LF line ends.
size_t head_end(const std::string& data) {
  const size_t crlf = data.find("\r\n\r\n");
  const size_t lf = data.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  if (crlf == std::string::npos) return lf;
  if (lf == std::string::npos) return crlf;
  return std::min(crlf, lf);
}

enum class HeadOutcome { complete, too_large, cut_off };

// Reads until the head is complete, the size limit is passed, or the deadline or the peer ends
// the connection. A request usually arrives with its connection, so read before waiting.
HeadOutcome read_head(int fd, const LanHttpLimits& limits, Clock::time_point deadline,
                      std::string& head) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return HeadOutcome::cut_off;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return HeadOutcome::cut_off;
      if (!wait_ready(fd, POLLIN, deadline)) return HeadOutcome::cut_off;
      continue;
    }
    head.append(buffer, static_cast<size_t>(n));
    const size_t end = head_end(head);
    if (end != std::string::npos) {
      head.resize(end);
      return end > limits.head_limit ? HeadOutcome::too_large : HeadOutcome::complete;
    }
    if (head.size() > limits.head_limit) return HeadOutcome::too_large;
    if (Clock::now() >= deadline) return HeadOutcome::cut_off;
  }
}

void send_all(int fd, const std::string& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, kSendFlags);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return;
    } else {
      return;
    }
  }
}

std::string serialise(const LanHttpResponse& response, const std::string& server_name,
                      bool with_body) {
  std::string out = "HTTP/1.0 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  out += "Server: " + server_name + "\r\n";
  out += "Date: " + http_date(std::chrono::system_clock::now()) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (with_body) out += response.body;
  return out;
}

// The page every HTTP server sends with a failure status.
LanHttpResponse error_page(int status, const std::string& reason, const std::string& message) {
  std::string body =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
      "<p>Error code: " +
      std::to_string(status) + "</p>\n<p>Message: " + message + ".</p>\n</body>\n</html>\n";
  LanHttpResponse r{status, reason, {}, {}};
  r.headers = {{"Connection", "close"},
               {"Content-Type", "text/html;charset=utf-8"},
               {"Content-Length", std::to_string(body.size())}};
  r.body = std::move(body);
  return r;
}

// Only the request line matters: method, target and (ignored) version.
std::vector<std::string> request_line_words(const std::string& head) {
  std::string line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t space = line.find(' ', pos);
    const size_t end = space == std::string::npos ? line.size() : space;
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

// Printable ASCII only, so a stranger's bytes never reach the error page unfiltered.
std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text.substr(0, 64)) {
    const bool safe = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    out.push_back(safe ? c : '?');
  }
  return out;
}

// Whom a request names in its Host header.
enum class HostNamed { us, elsewhere, in_doubt };

// The header lines after the request line, each as "name: value".
std::vector<std::string> header_lines(const std::string& head) {
  std::vector<std::string> lines;
  size_t pos = head.find('\n');
  while (pos != std::string::npos) {
    const size_t next = head.find('\n', pos + 1);
    std::string line = head.substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = next;
  }
  return lines;
}

std::string trim_blanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool all_digits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The characters of a host name in a URL: letters, digits, "-._~", "!$&'()*+,;=" and "%".
bool name_characters(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
  });
}

// "[address]", optionally with a zone as "%25zone" inside the brackets, then ":port" or nothing.
HostNamed bracketed_host(const std::string& host) {
  const size_t close = host.find(']');
  if (close == std::string::npos) return HostNamed::in_doubt;
  const std::string rest = host.substr(close + 1);
  if (!rest.empty() && (rest[0] != ':' || !all_digits(rest.substr(1)))) return HostNamed::in_doubt;
  std::string address = host.substr(1, close - 1);
  const size_t zone = address.find("%25");
  if (zone != std::string::npos) {
    const std::string name = address.substr(zone + 3);
    if (name.empty() || !name_characters(name)) return HostNamed::in_doubt;
    address.resize(zone);
  }
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1 ? HostNamed::us : HostNamed::in_doubt;
}

// A name that no one else can point at this machine: an address or localhost. Any other name
// may be a web page's own, pointed here by its DNS (rebinding) so that the page can read us.
HostNamed host_named(const std::string& host, const LanHttpNames& also_named) {
  if (!host.empty() && host[0] == '[') return bracketed_host(host);
  const size_t colon = host.find(':');
  const std::string name = host.substr(0, colon);
  if (colon != std::string::npos && !all_digits(host.substr(colon + 1))) return HostNamed::in_doubt;
  if (!name_characters(name)) return HostNamed::in_doubt;
  in_addr parsed{};
  if (::inet_pton(AF_INET, name.c_str(), &parsed) == 1) return HostNamed::us;
  const std::string lowered = ascii_lower(name);
  if (lowered == "localhost") return HostNamed::us;
  return also_named && also_named(lowered) ? HostNamed::us : HostNamed::elsewhere;
}

// No Host at all counts as us: HTTP/1.0 clients need not send one, and a browser always does.
// Two Host lines, or header lines a server may read in more than one way (a folded line, a
// blank before the colon), leave it in doubt which host is meant.
HostNamed request_host(const std::string& head, const LanHttpNames& also_named) {
  std::optional<std::string> host;
  for (const std::string& line : header_lines(head)) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return HostNamed::in_doubt;
    const std::string name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string::npos) return HostNamed::in_doubt;
    if (ascii_lower(name) != "host") continue;
    if (host) return HostNamed::in_doubt;
    host = trim_blanks(line.substr(colon + 1));
  }
  return host ? host_named(*host, also_named) : HostNamed::us;
}

// The bytes to write back for the request on `fd`; nothing when the peer sent no whole request.
std::string answer(LanHttpServer::Shared& shared, int fd, Clock::time_point head_deadline) {
  std::string head;
  const HeadOutcome outcome = read_head(fd, shared.limits, head_deadline, head);
  if (outcome == HeadOutcome::cut_off) return "";
  const auto reply = [&](const LanHttpResponse& response, bool with_body = true) {
    return serialise(response, shared.server_name, with_body);
  };
  if (outcome == HeadOutcome::too_large) {
    return reply(error_page(431, "Request Header Fields Too Large", "Request header too large"));
  }
  const auto words = request_line_words(head);
  if (words.size() < 2 || words.size() > 3) {
    return reply(error_page(400, "Bad Request", "Bad request syntax"));
  }
  // Checked before anything else is looked at: a request meant for another host gets nothing
  // from us, whatever it asks. A Host in doubt is a malformed request (400), as HTTP says;
  // 421 is for a well-formed one that names a host we do not answer for.
  switch (request_host(head, shared.also_named)) {
    case HostNamed::in_doubt:
      return reply(error_page(400, "Bad Request", "Bad Host header"));
    case HostNamed::elsewhere:
      return reply(error_page(421, "Misdirected Request", "Ask by IP address or localhost"));
    case HostNamed::us:
      break;
  }
  if (words[0] != "GET") {
    return reply(
        error_page(501, "Not Implemented", "Unsupported method ('" + printable(words[0]) + "')"),
        words[0] != "HEAD");
  }
  LanHttpResponse response;
  try {
    response = shared.handler(words[1]);
  } catch (const std::exception&) {
    response = error_page(500, "Internal Server Error", "Internal server error");
  }
  return reply(response);
}

// What a connection beyond its peer's share gets instead of an answer: come back in a second.
std::string busy_answer(const std::string& server_name) {
  LanHttpResponse r{503, "Service Unavailable", {}, "busy - try again in a second"};
  r.headers = {{"Retry-After", "1"},
               {"Content-Type", "text/plain; charset=utf-8"},
               {"Content-Length", std::to_string(r.body.size())}};
  return serialise(r, server_name, true);
}

// Reads and drops what the peer has sent; true once it has closed its side or the connection
// failed, false while it may send more.
bool peer_finished(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

void drain_pipe(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Called with the lock held.
void release_peer_share(LanHttpServer::Shared& shared, in_addr_t peer) {
  const auto it = shared.peer_shares.find(peer);
  if (it != shared.peer_shares.end() && --it->second == 0) shared.peer_shares.erase(it);
}

void serve_connection(LanHttpServer::Shared& shared, const LanHttpServer::Shared::Accepted& c) {
  const std::string reply = answer(shared, c.fd, c.when + shared.limits.head_deadline);
  {
    // The share goes back before the answer is written: a client that opens its next
    // connection as soon as it has read an answer (a benchmark's fixed set does) must not find
    // the answered one still counted. Writing is bounded by the send deadline anyway.
    std::lock_guard<std::mutex> lock(shared.mutex);
    release_peer_share(shared, c.peer);
  }
  if (!reply.empty()) send_all(c.fd, reply, Clock::now() + shared.limits.send_deadline);
  // Half-close first so the peer reads the whole answer before it sees the end.
  ::shutdown(c.fd, SHUT_WR);
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.connections.erase(c.fd);
    ::close(c.fd);
  }
  shared.slot_freed.notify_all();
}

void worker(const std::shared_ptr<LanHttpServer::Shared>& shared) {
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    shared->work.wait(lock, [&] { return shared->stopping || !shared->pending.empty(); });
    if (shared->pending.empty()) break;  // stopping, and nothing left to serve
    const auto accepted = shared->pending.front();
    shared->pending.pop_front();
    lock.unlock();
    serve_connection(*shared, accepted);
    lock.lock();
  }
  --shared->workers;
  lock.unlock();
  shared->slot_freed.notify_all();
}

// Waits for a free slot; false when the server is stopping instead.
bool wait_for_slot(LanHttpServer::Shared& shared) {
  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.slot_freed.wait(lock, [&] {
    return shared.stopping || shared.connections.size() < shared.limits.max_connections;
  });
  return !shared.stopping;
}

// Counts the connection against its peer's share; false, counting nothing, when the peer has
// used its share up. Called with the lock held.
bool take_peer_share(LanHttpServer::Shared& shared, in_addr_t peer) {
  size_t& share = shared.peer_shares[peer];
  if (share < shared.limits.per_peer_connections) {
    ++share;
    return true;
  }
  return false;  // a peer over its share holds some, so its entry stays
}

// Queues an accepted connection for a worker, starting one when all are taken. Called with the
// lock held, the peer's share taken.
void queue_connection(const std::shared_ptr<LanHttpServer::Shared>& shared,
                      const LanHttpServer::Shared::Accepted& accepted) {
  shared->connections.insert(accepted.fd);
  shared->pending.push_back(accepted);
  if (shared->workers < shared->connections.size()) {
    try {
      std::thread(worker, shared).detach();
      ++shared->workers;
    } catch (const std::exception&) {
      // No thread to be had: the workers there are take it in turn.
      if (shared->workers == 0) {
        shared->pending.pop_back();
        shared->connections.erase(accepted.fd);
        release_peer_share(*shared, accepted.peer);
        ::close(accepted.fd);
        return;
      }
    }
  }
  shared->work.notify_one();
}

// The second a turned-away connection is given to finish sending before it is closed.
constexpr std::chrono::seconds TURNED_AWAY_LINGER{1};
// The most turned-away connections that linger at once; past that they are closed at once.
constexpr size_t LINGERING_LIMIT = 256;

// The lingering thread's watch: the wake pipe first, then each turned-away connection, and the
// nearest deadline among them. False when none is left, the thread then marked as ended.
bool watch_list(LanHttpServer::Shared& shared, std::vector<pollfd>& polled,
                Clock::time_point& nearest) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.turned_away.empty()) {
    shared.lingering = false;
    return false;
  }
  polled.assign(1, pollfd{shared.linger_wake_read, POLLIN, 0});
  nearest = shared.turned_away.front().until;
  for (const auto& t : shared.turned_away) {
    polled.push_back(pollfd{t.fd, POLLIN, 0});
    nearest = std::min(nearest, t.until);
  }
  return true;
}

// Reads what turned-away peers still send, and closes each connection once its peer has closed
// its side or its second is up. One thread for all of them: started by the first, ended when
// none is left. Only this thread closes them.
void linger(const std::shared_ptr<LanHttpServer::Shared>& shared) {
  std::vector<pollfd> polled;
  Clock::time_point nearest;
  while (watch_list(*shared, polled, nearest)) {
    ::poll(polled.data(), polled.size(), remaining_ms(nearest));
    if (polled[0].revents != 0) drain_pipe(shared->linger_wake_read);
    std::set<int> finished;
    for (size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents != 0 && peer_finished(polled[i].fd)) finished.insert(polled[i].fd);
    }
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(shared->mutex);
    std::erase_if(shared->turned_away, [&](const LanHttpServer::Shared::TurnedAway& t) {
      if (finished.count(t.fd) == 0 && now < t.until) return false;
      ::close(t.fd);
      return true;
    });
  }
  shared->slot_freed.notify_all();
}

// A connection beyond its peer's share is answered 503 at once, without taking a slot, so a
// client that opens one connection too many (a benchmark's 17th) is told to come back rather
// than cut off. Closing a socket whose request is still unread resets the connection, and the
// reset can reach the client before the answer does; so the sending side is shut down, what
// the peer sent is read and dropped until it closes (at most a second), and only then is the
// socket closed.
void turn_away(const std::shared_ptr<LanHttpServer::Shared>& shared, int fd) {
  // A fresh connection's send buffer takes the few bytes at once: no waiting here.
  send_all(fd, busy_answer(shared->server_name), Clock::now());
  ::shutdown(fd, SHUT_WR);
  std::lock_guard<std::mutex> lock(shared->mutex);
  if (shared->turned_away.size() >= LINGERING_LIMIT) {
    ::close(fd);
    return;
  }
  shared->turned_away.push_back({fd, Clock::now() + TURNED_AWAY_LINGER});
  if (shared->lingering) {
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(shared->linger_wake_write, &byte, 1);
    return;
  }
  try {
    std::thread(linger, shared).detach();
    shared->lingering = true;
  } catch (const std::exception&) {
    shared->turned_away.pop_back();  // no thread to be had: closed at once
    ::close(fd);
  }
}

// Serves the connection in its peer's share, or turns it away.
void hand_over(const std::shared_ptr<LanHttpServer::Shared>& shared, int fd, in_addr_t peer) {
  const auto accepted = Clock::now();
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (take_peer_share(*shared, peer)) {
      queue_connection(shared, {fd, peer, accepted});
      return;
    }
  }
  turn_away(shared, fd);
}

void accept_loop(const std::shared_ptr<LanHttpServer::Shared>& shared) {
  while (wait_for_slot(*shared)) {
    pollfd fds[2] = {{shared->listen_fd, POLLIN, 0}, {shared->wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = ::accept(shared->listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (fd < 0) {
      // A peer that left before we took it, or a momentary lack of descriptors: go on.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    set_cloexec(fd);
    set_nonblocking(fd);
    set_nosigpipe(fd);
    hand_over(shared, fd, peer.sin_addr.s_addr);
  }
}

int listening_socket(uint16_t port, uint16_t& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw os_error(std::strerror(errno));
  set_cloexec(fd);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    throw os_error(std::strerror(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

LanHttpServer::LanHttpServer(uint16_t port, LanHttpHandler handler, std::string server_name,
                             LanHttpLimits limits, LanHttpNames also_named)
    : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->also_named = std::move(also_named);
  shared_->server_name = std::move(server_name);
  shared_->limits = limits;
  if (shared_->limits.max_connections == 0) shared_->limits.max_connections = 1;
  if (shared_->limits.per_peer_connections == 0) shared_->limits.per_peer_connections = 1;
  shared_->listen_fd = listening_socket(port, port_);
  set_nonblocking(shared_->listen_fd);
  int wake[2];
  if (::pipe(wake) != 0) {
    const int err = errno;
    ::close(shared_->listen_fd);
    throw os_error(std::strerror(err));
  }
  set_cloexec(wake[0]);
  set_cloexec(wake[1]);
  shared_->wake_read = wake[0];
  shared_->wake_write = wake[1];
  int linger_wake[2];
  if (::pipe(linger_wake) != 0) {
    const int err = errno;
    ::close(shared_->listen_fd);
    ::close(shared_->wake_read);
    ::close(shared_->wake_write);
    throw os_error(std::strerror(err));
  }
  // Neither end may block: a full pipe already holds a wake-up.
  for (const int fd : linger_wake) {
    set_cloexec(fd);
    set_nonblocking(fd);
  }
  shared_->linger_wake_read = linger_wake[0];
  shared_->linger_wake_write = linger_wake[1];
  shared_->accept_thread = std::thread(accept_loop, shared_);
}

LanHttpServer::~LanHttpServer() {
  stop();
  std::unique_lock<std::mutex> lock(shared_->mutex);
  for (const int fd : shared_->connections) ::shutdown(fd, SHUT_RDWR);
  for (const auto& t : shared_->turned_away) ::shutdown(t.fd, SHUT_RDWR);
  shared_->work.notify_all();
  shared_->slot_freed.wait(lock, [&] { return shared_->workers == 0 && !shared_->lingering; });
  ::close(shared_->linger_wake_read);
  ::close(shared_->linger_wake_write);
}

void LanHttpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->stopping = true;
  }
  shared_->slot_freed.notify_all();
  shared_->work.notify_all();
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(shared_->wake_write, &byte, 1);
  if (shared_->accept_thread.joinable()) shared_->accept_thread.join();
  ::close(shared_->listen_fd);
  ::close(shared_->wake_read);
  ::close(shared_->wake_write);
}

size_t LanHttpServer::active_connections() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->connections.size();
}

std::string http_date(std::chrono::system_clock::time_point when) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace tavro
