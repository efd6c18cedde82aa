// A small MJPEG server on a free loopback port, standing in for WebDriverAgent's screen stream
// where a test must steer it: pause the pictures, refuse with a status, hang up at once, write
// its parts the ways other servers do, and count what was asked of it. Every request on another
// path than the stream's is counted by path; a request for /screenshot is answered as
// WebDriverAgent would, so a caller that falls back to screenshots shows in
// `requests("/screenshot")`.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testing {

class MjpegServer {
  template <typename F>
  auto locked(F f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }

 public:
  enum class Mode { stream, not_found, hang_up };
  struct Options {
    Mode mode = Mode::stream;
    std::chrono::milliseconds period{20};        // between pictures
    size_t picture_size = 0;                     // padded up to this many bytes
    bool content_length = true;                  // each part names its length
    std::string boundary = "BoundaryString";     // as the Content-Type names it
    std::string delimiter = "--BoundaryString";  // the line written before each part
    bool jpeg = true;  // false: each part holds a PNG's bytes, which no MJPEG reader shows
  };

  explicit MjpegServer(Options options) : options_(options) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      ::close(listener_);
      throw std::runtime_error("cannot listen on a loopback port");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~MjpegServer() { stop(); }
  MjpegServer(const MjpegServer&) = delete;
  MjpegServer& operator=(const MjpegServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

  // While held, open streams send nothing (the connection stays up).
  void hold(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = on;
    wake_.notify_all();
  }
  int streams_opened() const {
    return locked([&] { return opened_; });
  }
  int streams_open() const {
    return locked([&] { return open_; });
  }
  uint64_t pictures_sent() const {
    return locked([&] { return sent_; });
  }
  int requests(const std::string& path) const {
    return locked([&] {
      const auto it = by_path_.find(path);
      return it == by_path_.end() ? 0 : it->second;
    });
  }
  // When picture `n` (from 1, over all streams) was handed to the socket.
  std::chrono::steady_clock::time_point sent_at(uint64_t n) const {
    return locked([&] {
      return n >= 1 && n <= sent_times_.size() ? sent_times_[n - 1]
                                               : std::chrono::steady_clock::time_point{};
    });
  }

  // Hangs up on every viewer and waits for the server's threads.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (const int fd : clients_) ::shutdown(fd, SHUT_RDWR);
      wake_.notify_all();
    }
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    ::close(listener_);
  }

  // The picture numbered `n`: a JPEG's start and end markers around its number, padded.
  static std::string picture(uint64_t n, size_t size) {
    std::string body = "\xFF\xD8picture " + std::to_string(n) + ";";
    if (body.size() + 2 < size) body.append(size - body.size() - 2, 'x');
    return body + "\xFF\xD9";
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      ::poll(&p, 1, 20);
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if ((p.revents & POLLIN) == 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      clients_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static std::string read_path(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const size_t start = request.find(' ');
    const size_t end = request.find(' ', start + 1);
    return start == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
  }

  static bool send_all(int fd, const std::string& data) {
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  void serve(int fd) {
    const std::string path = read_path(fd);
    bool stream = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++by_path_[path];
      stream = path == "/" && options_.mode == Mode::stream;
      if (stream) ++opened_, ++open_;
    }
    if (path == "/screenshot") {
      const std::string body = R"({"value":"iVBORw0KGgo=","sessionId":null})";
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    } else if (options_.mode == Mode::not_found) {
      send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (stream) {
      send_pictures(fd);
    }
    // Mode::hang_up: closed without a word, as a port forward with nothing behind it does.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream) --open_;
    ::close(fd);
    std::erase(clients_, fd);
  }

  void send_pictures(int fd) {
    if (!send_all(fd,
                  "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: "
                  "multipart/x-mixed-replace; boundary=" +
                      options_.boundary + "\r\n\r\n")) {
      return;
    }
    for (;;) {
      uint64_t n = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !held_; });
        if (stopping_) return;
        n = ++sent_;
        sent_times_.push_back(std::chrono::steady_clock::now());
      }
      const std::string bytes = options_.jpeg ? picture(n, options_.picture_size)
                                              : "\x89PNG\r\n\x1A\npicture " + std::to_string(n);
      std::string part = options_.delimiter + "\r\nContent-type: image/jpg\r\n";
      if (options_.content_length)
        part += "Content-Length: " + std::to_string(bytes.size()) + "\r\n";
      if (!send_all(fd, part + "\r\n" + bytes + "\r\n\r\n")) return;
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, options_.period, [&] { return stopping_; })) return;
    }
  }

  const Options options_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  bool stopping_ = false;
  bool held_ = false;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  int opened_ = 0;
  int open_ = 0;
  uint64_t sent_ = 0;
  std::vector<std::chrono::steady_clock::time_point> sent_times_;
  std::map<std::string, int> by_path_;
};

}  // namespace tavro::testing
