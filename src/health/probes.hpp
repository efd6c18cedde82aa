// The probes of the phone link, as the dashboard's status call runs them: the phone listed by
// idevice_id, WebDriverAgent answering on its forwarded port, and the port forwards up. Each is
// a plain question with a bounded wait; what the program started itself is put beside them by
// the phone link, which is handed the answers as observations.
#pragma once

#include <chrono>
#include <optional>
#include <set>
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

// One run of `idevice_id -l`, which answers for every phone at once: its output, or, when it gave
// none (not installed, timed out, not startable), the answer that stands for every phone.
struct ListingRun {
  std::optional<std::string> output;
  PhoneListing failed;
};
ListingRun list_phones();
// What a listing says of `udid`: listed when the UDID occurs anywhere in the output.
PhoneListing listing_of(const ListingRun& run, const std::string& udid);
// Lists the phones with `idevice_id -l` and looks for `udid`.
PhoneListing check_phone(const std::string& udid);

// An iproxy process forwarding `port` of this Mac is running (anyone's, not only ours). Loosely,
// any command line with "iproxy" and later the port's digits counts; `exact` (several phones
// listed, where "iproxy 8101 8100" holds 8100's digits) reads the process listing and counts
// only a forward whose local port is `port`.
bool port_forwarded(int port, bool exact = false);
inline bool iproxy_running() {
  return port_forwarded(WDA_PORT);
}
// The local ports of every iproxy running, from one process listing; nothing when the listing
// could not be read.
std::optional<std::set<int>> forwarded_ports();
// The local ports an iproxy command line forwards, or none when the line runs no iproxy. Both
// forms count: "iproxy LOCAL DEVICE [UDID]" and "iproxy LOCAL:DEVICE …", with options anywhere.
std::vector<int> iproxy_local_ports(const std::string& command_line);
// The local ports forwarded in a process listing of lines "PID COMMAND LINE".
std::set<int> listed_forward_ports(const std::string& listing);

// GET /status through the forward ending at `port` answers 200 within 2 s.
bool wda_responding(int port = WDA_PORT);

struct PhoneHealth {
  PhoneListing phone;  // check_phone's answer, or "check timed out"
  bool wda = false;
  bool iproxy = false;         // the WebDriverAgent port is forwarded
  bool stream_iproxy = false;  // the stream port is forwarded
};

// The probes at once, each awaited for STATUS_RESULT_BUDGET; one that is late or fails counts as
// down (the phone listing as not answered). Returns when the slowest probe has ended.
PhoneHealth probe_phone_health(const std::string& udid);

// The same for every phone, in their order: with one phone, probe_phone_health's probes; with
// several, one phone listing and one process listing for all of them (a forward counts on its
// exact local port) and WebDriverAgent asked through each phone's own forward.
std::vector<PhoneHealth> probe_phones_health(const std::vector<RigPhone>& phones);

}  // namespace tavro
