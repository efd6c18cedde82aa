// Api: the one object the page talks to. Each bridge operation takes positional JSON
// arguments and returns a result object whose `ok` alone decides success; the index of all
// operations is in operations.cpp. Operations run on many threads at once: the members that
// change (settings, the env state) are immutable snapshots replaced whole under a lock, and
// each operation reads a snapshot once and works on it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/supabase_client.hpp"
#include "base/json_value.hpp"
#include "bridge/args.hpp"
#include "proxy/subscription_server.hpp"
#include "settings/env_file.hpp"
#include "settings/settings_store.hpp"
#include "supervision/process_manager.hpp"

namespace tavro {

struct ToolLaunch;

class Api {
 public:
  // Reads the settings from `settings_path` (normally ~/.tavro_control.json, with defaults
  // under `home`), loads the env file they name and starts the subscription server on the
  // first free port of `proxy_ports` (tests and tavro-serve pass free ones).
  Api(const std::string& settings_path, const std::string& home, SupervisionTimings timings = {},
      std::vector<uint16_t> proxy_ports = DEFAULT_PORTS);
  // The user's own settings file under $HOME.
  explicit Api(std::vector<uint16_t> proxy_ports = DEFAULT_PORTS);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Stops what the program started. Not a bridge operation; safe to call twice and while
  // operations are still running.
  void shutdown();

  // The window's native folder chooser: the chosen folder, or nothing when cancelled. Without
  // one (tavro-serve) picking a folder answers as a cancel.
  using FolderPicker = std::function<std::optional<std::string>()>;
  void set_folder_picker(FolderPicker picker);

  // For the operations of each area.
  const SettingsStore& store() const { return store_; }
  ProxyServer& proxy_server() { return proxy_server_; }
  // The ports the subscription server tries, in order, at start and at every restart.
  const std::vector<uint16_t>& proxy_ports() const { return proxy_ports_; }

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

  Json get_dashboard_counts(const Args& args);
  Json get_ads(const Args& args);
  Json delete_ads(const Args& args);
  Json get_codes(const Args& args);
  Json set_code_used(const Args& args);
  Json get_config(const Args& args);
  Json save_config(const Args& args);
  Json reset_config(const Args& args);
  Json list_references(const Args& args);
  Json upload_reference(const Args& args);
  Json delete_reference(const Args& args);
  Json move_reference(const Args& args);

  Json get_poster_prefs(const Args& args);
  Json save_poster_prefs(const Args& args);
  Json pick_poster_folder(const Args& args);
  Json poster_folder_status(const Args& args);
  Json start_poster(const Args& args);
  Json get_poster_posts(const Args& args);
  Json get_flows(const Args& args);

 private:
  // What the env file gave at the last reload, published as one step.
  struct EnvState {
    EnvMap env;
    std::vector<std::string> missing;
    std::shared_ptr<const Supabase> sb;  // null while a required key is missing
  };

  std::shared_ptr<const Settings> settings() const;
  std::shared_ptr<const EnvState> env_state() const;
  void publish_settings(Settings s);
  void reload_env();
  Json bootstrap_result() const;
  // The backend client, or SupabaseError "tavro.env is missing or incomplete — see Setup.".
  std::shared_ptr<const Supabase> require_sb() const;
  std::string tools_path(const std::string& rel) const;
  // Hands a built tool launch to the runner with the current tools folder and env.
  Json launch_tool(const ToolLaunch& launch);

  SettingsStore store_;
  ProcessManager pm_;
  mutable std::mutex state_mutex_;  // guards only the two snapshot pointers below
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<const EnvState> env_;
  FolderPicker folder_picker_;
  std::mutex reload_mutex_;  // keeps reloads in order, so an older one never publishes last
  std::vector<uint16_t> proxy_ports_;
  // Last, so it is destroyed first: its request threads read the settings store.
  ProxyServer proxy_server_;
};

}  // namespace tavro
