// The dashboard's health probes: the phone listed by idevice_id, WebDriverAgent answering on
// its forwarded port, and the port forward up. Each is a plain question with a bounded wait;
// the process manager's own record of what it started is put beside them by the caller.
#pragma once

#include <chrono>
#include <string>

#include "base/json_value.hpp"
#include "base/rig.hpp"

namespace tavro {

inline constexpr std::chrono::milliseconds CHECK_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds RESULT_BUDGET{2500};
// The phone's ports iproxy forwards: WebDriverAgent's HTTP interface and its MJPEG stream.

// {"ok": the configured UDID occurs in the output of `idevice_id -l`, "detail": why, and, when
// the listing was read, "found": the UDIDs listed (its non-blank lines), in its order}.
Json check_phone(const std::string& udid);
// An iproxy process forwarding `port` is running (anyone's, not only ours).
bool port_forwarded(int port);
inline bool iproxy_running() {
  return port_forwarded(IPROXY_PORTS[0]);
}
// GET /status on the forwarded port answers 200 within 2 s.
bool wda_responding();

struct PhoneHealth {
  Json phone;  // check_phone's answer, or "check timed out"
  bool wda = false;
  bool iproxy = false;
};

// The three probes at once, each awaited for RESULT_BUDGET; one that is late or fails counts
// as down. Returns when the slowest probe has ended.
PhoneHealth probe_phone_health(const std::string& udid);

}  // namespace tavro
