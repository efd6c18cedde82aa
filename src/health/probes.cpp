#include "health/probes.hpp"

#include <future>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"

namespace tavro {

namespace {

// The probe's result if it came within the budget (counted from now) and did not fail.
template <typename T>
std::optional<T> await(std::future<T>& f) {
  if (f.wait_for(STATUS_RESULT_BUDGET) != std::future_status::ready) return std::nullopt;
  try {
    return f.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

PhoneListing check_phone(const std::string& udid) {
  const auto path = locate_program("idevice_id");
  if (!path) return {false, "idevice_id not installed (brew install libimobiledevice)"};
  CommandResult r;
  try {
    r = run_command({*path, "-l"}, STATUS_PROBE_TIMEOUT, std::nullopt, OutputMode::stdout_only);
  } catch (const Failure& f) {
    return {false, f.what()};
  }
  if (r.timed_out()) return {false, "idevice_id timed out"};
  const bool listed = r.output.find(udid) != std::string::npos;
  // The phones listed, so the page can tell "no phone" from "another phone" and offer the one.
  std::vector<std::string> found;
  for (const auto& line : split_lines(r.output)) {
    if (std::string listed_udid = trim(line); !listed_udid.empty()) found.push_back(listed_udid);
  }
  return {listed, listed ? "connected" : "UDID not listed \u2014 check the USB cable",
          std::move(found), true};
}

bool port_forwarded(int port) {
  try {
    const auto r =
        run_command({"pgrep", "-f", "iproxy.*" + std::to_string(port)}, STATUS_PROBE_TIMEOUT);
    return r.status == 0;
  } catch (const std::exception&) {
    return false;  // pgrep missing or not startable: no forward we can see
  }
}

bool wda_responding() {
  try {
    HttpRequest req;
    req.url = wda_status_url();
    req.timeout = STATUS_PROBE_TIMEOUT;
    req.connect_timeout = STATUS_PROBE_TIMEOUT;
    return http_request(req).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

PhoneHealth probe_phone_health(const std::string& udid) {
  PhoneHealth health{PhoneListing{false, "check timed out"}};
  // One worker per probe; leaving this scope waits for every worker, so a late probe still
  // delays the answer, but its result is not used.
  auto phone_probe = std::async(std::launch::async, [udid] { return check_phone(udid); });
  auto wda_probe = std::async(std::launch::async, [] { return wda_responding(); });
  auto iproxy_probe = std::async(std::launch::async, [] { return iproxy_running(); });
  auto stream_probe = std::async(std::launch::async, [] { return port_forwarded(MJPEG_PORT); });
  if (auto r = await(phone_probe)) health.phone = *r;
  health.wda = await(wda_probe).value_or(false);
  health.iproxy = await(iproxy_probe).value_or(false);
  health.stream_iproxy = await(stream_probe).value_or(false);
  return health;
}

}  // namespace tavro
