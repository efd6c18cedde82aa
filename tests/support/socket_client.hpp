// A raw TCP client for tests that must see a server's bytes exactly, or behave badly on purpose
// (say nothing, trickle, flood).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tavro::testing {

class RawClient {
 public:
  // Connects to `port` on 127.0.0.1, from the IPv4 address `source` when one is given. Linux
  // treats all of 127/8 as loopback, so a source such as 127.0.0.2 stands for a second peer.
  explicit RawClient(uint16_t port, const std::string& source = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!source.empty() && !bind_source(source)) {
      ::close(fd_);
      throw std::runtime_error("cannot bind a client socket to " + source);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server has closed or reset the connection.
  bool send(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // Everything the server sends until it closes; gives up after `limit` (then `ended` is false).
  std::string read_to_end(bool* ended = nullptr,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        if (ended) *ended = false;
        return out;
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (n < 0 && errno == ECONNRESET) reset_ = true;
        if (ended) *ended = true;
        return out;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
  }

  // Whether the server ended the connection with a reset rather than by closing it.
  bool reset() const { return reset_; }

  // Whatever has arrived by now, without waiting.
  std::string available() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool bind_source(const std::string& source) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    return ::inet_pton(AF_INET, source.c_str(), &addr.sin_addr) == 1 &&
           ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  int fd_ = -1;
  bool reset_ = false;
};

// A socket listening on a free loopback-and-LAN port, standing for "another program holds it".
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port that was free a moment ago (the system hands out recently freed ports last).
inline uint16_t free_port() {
  return PortHolder().port();
}

}  // namespace tavro::testing
