// The dashboard's health: three probes run at once (phone listed, WebDriverAgent answering,
// port forward up), each awaited for a bounded time, plus a snapshot of the running jobs.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/json_value.hpp"
#include "supervision/process_manager.hpp"

namespace tavro {

inline constexpr std::chrono::milliseconds CHECK_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds RESULT_BUDGET{2500};

// {"ok": the configured UDID appears in `idevice_id -l`, "detail": why}.
Json check_phone(const std::string& udid);

// The status result without `ok` and `env_ok`. Reconciles the recorded WebDriverAgent state
// with what the probe saw.
Json get_status(const std::string& udid, ProcessManager& pm);

}  // namespace tavro
