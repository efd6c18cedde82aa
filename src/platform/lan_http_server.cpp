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
#include <mutex>
#include <set>
#include <thread>

#include "base/errors.hpp"

namespace tavro {

using Clock = std::chrono::steady_clock;

struct LanHttpServer::Shared {
  LanHttpHandler handler;
  std::string server_name;
  LanHttpLimits limits;
  int listen_fd = -1;
  int wake_read = -1;  // the accept loop polls this too; a byte here means "stop"
  int wake_write = -1;
  std::thread accept_thread;

  std::mutex mutex;                    // guards the members below
  std::condition_variable slot_freed;  // a connection closed, or a worker ended
  std::condition_variable work;        // a connection waits in `pending`, or stopping
  bool stopping = false;
  std::set<int> connections;  // accepted and not closed yet, so the destructor can cut them
  std::deque<std::pair<int, std::chrono::steady_clock::time_point>> pending;  // and accepted when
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

void answer(LanHttpServer::Shared& shared, int fd, Clock::time_point head_deadline) {
  std::string head;
  const HeadOutcome outcome = read_head(fd, shared.limits, head_deadline, head);
  if (outcome == HeadOutcome::cut_off) return;
  const auto send_deadline = Clock::now() + shared.limits.send_deadline;
  const auto reply = [&](const LanHttpResponse& response, bool with_body = true) {
    send_all(fd, serialise(response, shared.server_name, with_body), send_deadline);
  };
  if (outcome == HeadOutcome::too_large) {
    reply(error_page(431, "Request Header Fields Too Large", "Request header too large"));
    return;
  }
  const auto words = request_line_words(head);
  if (words.size() < 2 || words.size() > 3) {
    reply(error_page(400, "Bad Request", "Bad request syntax"));
    return;
  }
  if (words[0] != "GET") {
    reply(error_page(501, "Not Implemented", "Unsupported method ('" + printable(words[0]) + "')"),
          words[0] != "HEAD");
    return;
  }
  LanHttpResponse response;
  try {
    response = shared.handler(words[1]);
  } catch (const std::exception&) {
    response = error_page(500, "Internal Server Error", "Internal server error");
  }
  reply(response);
}

void serve_connection(LanHttpServer::Shared& shared, int fd, Clock::time_point accepted) {
  answer(shared, fd, accepted + shared.limits.head_deadline);
  // Half-close first so the peer reads the whole answer before it sees the end.
  ::shutdown(fd, SHUT_WR);
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.connections.erase(fd);
    ::close(fd);
  }
  shared.slot_freed.notify_all();
}

void worker(const std::shared_ptr<LanHttpServer::Shared>& shared) {
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    shared->work.wait(lock, [&] { return shared->stopping || !shared->pending.empty(); });
    if (shared->pending.empty()) break;  // stopping, and nothing left to serve
    const auto [fd, accepted] = shared->pending.front();
    shared->pending.pop_front();
    lock.unlock();
    serve_connection(*shared, fd, accepted);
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

// Queues an accepted connection for a worker, starting one when all are taken.
void hand_over(const std::shared_ptr<LanHttpServer::Shared>& shared, int fd) {
  const auto accepted = Clock::now();
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->connections.insert(fd);
  shared->pending.emplace_back(fd, accepted);
  if (shared->workers < shared->connections.size()) {
    try {
      std::thread(worker, shared).detach();
      ++shared->workers;
    } catch (const std::exception&) {
      // No thread to be had: the workers there are take it in turn.
      if (shared->workers == 0) {
        shared->pending.pop_back();
        shared->connections.erase(fd);
        ::close(fd);
        return;
      }
    }
  }
  shared->work.notify_one();
}

void accept_loop(const std::shared_ptr<LanHttpServer::Shared>& shared) {
  while (wait_for_slot(*shared)) {
    pollfd fds[2] = {{shared->listen_fd, POLLIN, 0}, {shared->wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept(shared->listen_fd, nullptr, nullptr);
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
    hand_over(shared, fd);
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
                             LanHttpLimits limits)
    : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->server_name = std::move(server_name);
  shared_->limits = limits;
  if (shared_->limits.max_connections == 0) shared_->limits.max_connections = 1;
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
  shared_->accept_thread = std::thread(accept_loop, shared_);
}

LanHttpServer::~LanHttpServer() {
  stop();
  std::unique_lock<std::mutex> lock(shared_->mutex);
  for (const int fd : shared_->connections) ::shutdown(fd, SHUT_RDWR);
  shared_->work.notify_all();
  shared_->slot_freed.wait(lock, [&] { return shared_->workers == 0; });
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
