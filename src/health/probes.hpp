// The probes of the phone link, as the dashboard's status call runs them: the phone listed by
// idevice_id, WebDriverAgent answering on its forwarded port, and the port forwards up. Each is
// a plain question with a bounded wait; what the program started itself is put beside them by
// the phone link, which is handed the answers as observations.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/rig.hpp"

namespace tavro {

// The time limit of each status probe's own command or request, and the longest wait for its
// answer (the setup checks have limits of their own).
inline constexpr std::chrono::milliseconds STATUS_PROBE_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds STATUS_RESULT_BUDGET{2500};

// The phone listing: whether the configured UDID is listed, the words for it, and, when the
// listing was read, the UDIDs listed (its non-blank lines, in order). A listing that did not
// answer in time is no evidence about the phone: `answered` is false then.
struct PhoneListing {
  bool ok = false;
  std::string detail;
  std::optional<std::vector<std::string>> found;
  bool answered = false;
};

// Lists the phones with `idevice_id -l` and looks for `udid`.
PhoneListing check_phone(const std::string& udid);
// An iproxy process forwarding `port` is running (anyone's, not only ours).
bool port_forwarded(int port);
inline bool iproxy_running() {
  return port_forwarded(WDA_PORT);
}
// GET /status on the forwarded port answers 200 within 2 s.
bool wda_responding();

struct PhoneHealth {
  PhoneListing phone;  // check_phone's answer, or "check timed out"
  bool wda = false;
  bool iproxy = false;         // the WebDriverAgent port is forwarded
  bool stream_iproxy = false;  // the stream port is forwarded
};

// The probes at once, each awaited for STATUS_RESULT_BUDGET; one that is late or fails counts as
// down (the phone listing as not answered). Returns when the slowest probe has ended.
PhoneHealth probe_phone_health(const std::string& udid);

}  // namespace tavro
