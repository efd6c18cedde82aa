/*
 * Answers the dashboard's status call. Three probes run at once on their own workers: the phone
 * listing, WebDriverAgent's /status and the iproxy forward, and a probe that is late or throws
 * counts as down. WebDriverAgent's answer is handed to the process manager before its jobs
 * snapshot is read. The JSON then puts the probes beside the manager's record of WebDriverAgent's
 * state and error and of the setup and tool jobs.
 */
#include "health/status.hpp"

#include <future>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "platform/process.hpp"

namespace tavro {

namespace {

Json phone_result(bool ok, const std::string& detail) {
  Json r = Json::object();
  r["ok"] = ok;
  r["detail"] = detail;
  return r;
}

Json ok_only(bool ok) {
  Json r = Json::object();
  r["ok"] = ok;
  return r;
}

template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The probe's result if it came within the budget (counted from now) and did not fail.
template <typename T>
std::optional<T> await(std::future<T>& f) {
  // The budget restarts at each await. If the phone probe uses its full 2500 ms, the
  // WebDriverAgent probe gets another 2500 ms, so it may answer up to 5 s after it started.
  if (f.wait_for(RESULT_BUDGET) != std::future_status::ready) return std::nullopt;
  try {
    // get() rethrows what the probe threw, and that counts as no answer, just like lateness.
    return f.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Runs the listing once, reading stdout only and bounded by CHECK_TIMEOUT. A missing program, a
// Failure from run_command and a timeout each give ok false, each with its own detail.
Json check_phone(const std::string& udid) {
  const auto path = locate_program("idevice_id");
  if (!path) return phone_result(false, "idevice_id not installed (brew install libimobiledevice)");
  CommandResult r;
  try {
    r = run_command({*path, "-l"}, CHECK_TIMEOUT, std::nullopt, OutputMode::stdout_only);
  } catch (const Failure& f) {
    return phone_result(false, f.what());
  }
  if (r.timed_out()) return phone_result(false, "idevice_id timed out");
  const bool listed = r.output.find(udid) != std::string::npos;
  return phone_result(listed, listed ? "connected" : "UDID not listed \u2014 check the USB cable");
}

Json get_status(const std::string& udid, ProcessManager& pm) {
  // Everything starts as down, so a probe that is late or throws leaves these defaults.
  Json phone = phone_result(false, "check timed out");
  bool wda = false;
  bool iproxy = false;
  {
    // One worker per probe; leaving this scope waits for every worker, so a late probe still
    // delays the answer, but its result is not used.
    auto phone_probe = std::async(std::launch::async, [udid] { return check_phone(udid); });
    auto wda_probe =
        std::async(std::launch::async, [] { return ProcessManager::wda_responding(); });
    auto iproxy_probe =
        std::async(std::launch::async, [] { return ProcessManager::iproxy_running(); });
    if (auto r = await(phone_probe)) phone = *r;
    wda = await(wda_probe).value_or(false);
    iproxy = await(iproxy_probe).value_or(false);
  }
  // Reconciling first means the jobs snapshot is read after the manager has seen this look's
  // answer.
  pm.reconcile_wda_state(wda);
  const JobsSnapshot j = pm.jobs();

  Json status = Json::object();
  status["phone"] = phone;
  status["wda"] = ok_only(wda);
  status["iproxy"] = ok_only(iproxy);
  status["wda_state"] = j.wda_state;
  // Absent optionals become JSON null, so every key is present in each status.
  status["wda_error"] = or_null(j.wda_error);
  status["wda_error_kind"] = or_null(j.wda_error_kind);
  status["setup"] = {{"running", j.setup_running},
                     {"name", or_null(j.setup_name)},
                     {"exit", or_null(j.setup_exit)}};
  status["tool"] = {{"running", j.tool_running},
                    {"name", or_null(j.tool_name)},
                    {"started_at", or_null(j.tool_started_at)},
                    {"exit_code", or_null(j.tool_exit_code)},
                    {"ads_found", j.ads_found},
                    {"tavro_code", or_null(j.tavro_code)}};
  return status;
}

}  // namespace tavro
