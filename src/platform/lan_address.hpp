// The machine's address on the local network, as a phone on the same Wi-Fi would reach it.
#pragma once

#include <optional>
#include <string>

namespace tavro {

// The IPv4 source address the routing table picks for the way out (towards 8.8.8.8). A UDP
// socket is only connected, which sends nothing and waits on nothing. Nothing when there is no
// route or the address is a loopback one.
std::optional<std::string> detect_lan_ip();

}  // namespace tavro
