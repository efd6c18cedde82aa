/*
 * Finds the local IPv4 address that routing picks towards a public address, by connecting a UDP
 * socket and reading back its local side.
 */
#include "platform/lan_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavro {

std::optional<std::string> detect_lan_ip() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // getsockname only reports a routed source address after connect has succeeded, so both must
  // pass.
  const bool found = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  ::close(fd);
  if (!found) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  const std::string address = text;
  if (address.empty() || address.rfind("127.", 0) == 0 || address == "0.0.0.0") {
    return std::nullopt;
  }
  return address;
}

}  // namespace tavro
