// Api: the one object the page talks to. Each bridge operation takes positional JSON
// arguments and returns a result object whose `ok` alone decides success; the index of all
// operations is in operations.cpp. Operations run on many threads at once: the members that
// change (settings, the env state) are immutable snapshots replaced whole under a lock, and
// each operation reads a snapshot once and works on it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "bridge/args.hpp"
#include "settings/env_file.hpp"
#include "settings/settings_store.hpp"
#include "supervision/process_manager.hpp"

namespace tavro {

struct ToolLaunch;

class Api {
 public:
  // Reads the settings from `settings_path` (normally ~/.tavro_control.json, with defaults
  // under `home`) and loads the env file they name.
  Api(const std::string& settings_path, const std::string& home,
      SupervisionTimings timings = {});
  // The user's own settings file under $HOME.
  Api();
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Stops what the program started. Not a bridge operation; safe to call twice and while
  // operations are still running.
  void shutdown();

  // --- bridge operations (see operations.cpp) ---
  Json get_bootstrap(const Args& args);
  Json recheck_env(const Args& args);
  Json save_app_settings(const Args& args);
  Json save_env(const Args& args);
  Json open_url(const Args& args);
  Json copy_text(const Args& args);
  Json debug_log(const Args& args);

  Json stop_tool(const Args& args);
  Json get_live_log(const Args& args);
  Json clear_live_log(const Args& args);
  Json start_iproxy(const Args& args);
  Json start_wda(const Args& args);
  Json stop_wda(const Args& args);
  Json get_status(const Args& args);
  Json capture_screenshot(const Args& args);
  Json get_preview_prefs(const Args& args);
  Json set_preview_prefs(const Args& args);

  Json start_ad_finder(const Args& args);
  Json start_code_grabber(const Args& args);
  Json get_last_ad_run(const Args& args);
  Json record_ad_run(const Args& args);
  Json read_log_file(const Args& args);

 private:
  // What the env file gave at the last reload, published as one step.
  struct EnvState {
    EnvMap env;
    std::vector<std::string> missing;
  };

  std::shared_ptr<const Settings> settings() const;
  std::shared_ptr<const EnvState> env_state() const;
  void publish_settings(Settings s);
  void reload_env();
  Json bootstrap_result() const;
  // Hands a built tool launch to the runner with the current tools folder and env.
  Json launch_tool(const ToolLaunch& launch);

  SettingsStore store_;
  ProcessManager pm_;
  mutable std::mutex state_mutex_;  // guards only the two snapshot pointers below
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<const EnvState> env_;
  std::mutex reload_mutex_;  // keeps reloads in order, so an older one never publishes last
};

}  // namespace tavro
