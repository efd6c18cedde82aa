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

ListingRun list_phones() {
  const auto path = locate_program("idevice_id");
  if (!path)
    return {std::nullopt, {false, "idevice_id not installed (brew install libimobiledevice)"}};
  CommandResult r;
  try {
    r = run_command({*path, "-l"}, STATUS_PROBE_TIMEOUT, std::nullopt, OutputMode::stdout_only);
  } catch (const Failure& f) {
    return {std::nullopt, {false, f.what()}};
  }
  if (r.timed_out()) return {std::nullopt, {false, "idevice_id timed out"}};
  return {std::move(r.output), {}};
}

PhoneListing listing_of(const ListingRun& run, const std::string& udid) {
  if (!run.output) return run.failed;
  const std::string& output = *run.output;
  const bool listed = output.find(udid) != std::string::npos;
  // The phones listed, so the page can tell "no phone" from "another phone" and offer the one.
  std::vector<std::string> found;
  for (const auto& line : split_lines(output)) {
    if (std::string listed_udid = trim(line); !listed_udid.empty()) found.push_back(listed_udid);
  }
  return {listed, listed ? "connected" : "UDID not listed \u2014 check the USB cable",
          std::move(found), true};
}

PhoneListing check_phone(const std::string& udid) {
  return listing_of(list_phones(), udid);
}

namespace {

std::optional<int> port_number(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
    const size_t end = line.find_first_of(" \t", at);
    words.push_back(line.substr(at, end == std::string::npos ? end : end - at));
    at = end;
  }
  return words;
}

std::string base_name(const std::string& word) {
  const size_t slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

bool is_interpreter(const std::string& program) {
  return program.rfind("python", 0) == 0 || program == "env" || program == "sh" ||
         program == "bash" || program == "perl" || program == "ruby";
}

// iproxy's options that take a value.
bool takes_value(const std::string& option) {
  return option == "-u" || option == "--udid" || option == "-s" || option == "--source";
}

}  // namespace

std::vector<int> iproxy_local_ports(const std::string& command_line) {
  const std::vector<std::string> words = words_of(command_line);
  // The program is the first word, or, for a script, the first word after its interpreter and
  // the interpreter's options; a command that merely mentions iproxy runs none.
  size_t i = 0;
  while (i < words.size() && is_interpreter(base_name(words[i]))) {
    ++i;
    while (i < words.size() && words[i].size() > 1 && words[i][0] == '-') ++i;
  }
  if (i >= words.size() || base_name(words[i]) != "iproxy") return {};
  ++i;
  std::vector<std::string> positional;
  for (; i < words.size(); ++i) {
    if (takes_value(words[i])) {
      ++i;
    } else if (words[i].size() > 1 && words[i][0] == '-') {
      continue;
    } else {
      positional.push_back(words[i]);
    }
  }
  std::vector<int> ports;
  if (positional.empty()) return ports;
  // The older form names one pair as two words: the first is the local port.
  if (positional[0].find(':') == std::string::npos) {
    if (const auto port = port_number(positional[0])) ports.push_back(*port);
    return ports;
  }
  for (const std::string& pair : positional) {
    const size_t colon = pair.find(':');
    if (colon == std::string::npos) continue;
    if (const auto port = port_number(pair.substr(0, colon))) ports.push_back(*port);
  }
  return ports;
}

std::set<int> listed_forward_ports(const std::string& listing) {
  std::set<int> ports;
  for (const std::string& line : split_lines(listing)) {
    // "PID COMMAND LINE": the process id first.
    const size_t pid = line.find_first_not_of(" \t");
    if (pid == std::string::npos) continue;
    const size_t rest = line.find_first_of(" \t", pid);
    if (rest == std::string::npos) continue;
    for (int port : iproxy_local_ports(line.substr(rest))) ports.insert(port);
  }
  return ports;
}

std::optional<std::set<int>> forwarded_ports() {
  try {
    // Every process with its whole command line, in the form both macOS and Linux accept.
    const auto r = run_command({"ps", "-A", "-o", "pid=", "-o", "args="}, STATUS_PROBE_TIMEOUT,
                               std::nullopt, OutputMode::stdout_only);
    if (r.timed_out() || r.status != 0) return std::nullopt;
    return listed_forward_ports(r.output);
  } catch (const std::exception&) {
    return std::nullopt;  // ps not startable: no forward we can see
  }
}

bool port_forwarded(int port, bool exact) {
  if (exact) {
    const auto ports = forwarded_ports();
    return ports && ports->count(port) > 0;
  }
  try {
    const auto r =
        run_command({"pgrep", "-f", "iproxy.*" + std::to_string(port)}, STATUS_PROBE_TIMEOUT);
    return r.status == 0;
  } catch (const std::exception&) {
    return false;  // pgrep missing or not startable: no forward we can see
  }
}

bool wda_responding(int port) {
  try {
    HttpRequest req;
    req.url = wda_status_url(port);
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

std::vector<PhoneHealth> probe_phones_health(const std::vector<RigPhone>& phones) {
  if (phones.size() <= 1) {
    std::vector<PhoneHealth> one;
    for (const RigPhone& p : phones) one.push_back(probe_phone_health(p.udid));
    return one;
  }
  // The listings answer for every phone: each runs once, whatever the number of phones.
  auto listing_probe = std::async(std::launch::async, [] { return list_phones(); });
  auto forwards_probe = std::async(std::launch::async, [] { return forwarded_ports(); });
  std::vector<std::future<bool>> wda_probes;
  for (const RigPhone& p : phones) {
    wda_probes.push_back(
        std::async(std::launch::async, [port = p.wda_port] { return wda_responding(port); }));
  }
  const std::optional<ListingRun> listing = await(listing_probe);
  const std::set<int> forwarded =
      await(forwards_probe).value_or(std::nullopt).value_or(std::set<int>{});
  std::vector<PhoneHealth> out;
  for (size_t i = 0; i < phones.size(); ++i) {
    PhoneHealth h{PhoneListing{false, "check timed out"}};
    if (listing) h.phone = listing_of(*listing, phones[i].udid);
    h.wda = await(wda_probes[i]).value_or(false);
    h.iproxy = forwarded.count(phones[i].wda_port) > 0;
    h.stream_iproxy = forwarded.count(phones[i].stream_port) > 0;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace tavro
