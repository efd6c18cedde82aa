#include "core/api.hpp"

#include "base/files.hpp"
#include "base/home.hpp"
#include "base/text.hpp"
#include "core/version.hpp"
#include "proxy/clash_config.hpp"
#include "runs/tool_output.hpp"
#include "settings/flags.hpp"
#include "settings/proxy_flags.hpp"
#include "supervision/preview.hpp"

namespace tavro {

namespace {

// Whether `env`'s client speaks to `url` with `key` (then its last answer still holds).
bool same_backend(const std::shared_ptr<const EnvState>& env, const std::string& url,
                  const std::string& key) {
  return env && env->sb && env->watch && env->sb->url() == Supabase(url, key).url() &&
         env->sb->key() == key;
}

// A tool run's start or end, as an event.
void publish_run(EventJournal& events, const ToolRunChange& change) {
  const JobsSnapshot& run = change.run;
  const std::string id = run.tool_run_id.value_or("");
  if (change.kind == ToolRunChange::Kind::started) {
    events.publish(RunStarted{id, change.name});
    return;
  }
  // A run whose process never started has no end of its own: it failed.
  const RunEnd end = run_end(run).value_or(RunEnd::failed);
  const Json upload = ToolOutput::findings_of(run.tool_output.get())["upload_failed"];
  events.publish(
      RunEnded{id, change.name, end, run.tool_exit_code, run.tool_stopped_by,
               upload.is_string() ? std::optional(upload.get<std::string>()) : std::nullopt});
}

}  // namespace

Api::Api(const std::string& settings_path, const std::string& home, SupervisionTimings timings,
         std::vector<uint16_t> proxy_ports, UpdaterOptions update, KeepAliveTimings keep_alive,
         StreamTimings stream, EnvDisk disk)
    : store_(settings_path, home),
      pm_(timings),
      settings_(std::make_shared<const Settings>(store_.load_settings())),
      env_(std::make_shared<const EnvState>(EnvState{EnvMap{}, ENV_KEYS})),
      env_disk_(std::move(disk)),
      proxy_ports_(std::move(proxy_ports)),
      link_(
          timings, pm_.log(),
          [this] {
            const auto s = settings();
            return WdaTarget{s->wda_dir, s->udid};
          },
          [this](const LinkEvent& e) { std::visit([this](auto& v) { events_->publish(v); }, e); },
          keep_alive),
      screen_stream_(mjpeg_url(), stream),
      preview_frames_(screen_stream_, [] { return capture_wda_png(); }),
      notices_(*events_, [this] { return read_notifications(store_); }),
      // Both flags are read on every request, so edits reach the phone without a restart.
      proxy_server_(
          [this] {
            const SubscriptionFlags flags = stored_subscription_flags(store_);
            return build_clash_yaml(flags.proxies, flags.routing);
          },
          {},
          // The address override is not required to be an address: a name typed there is the
          // one phones are given, so requests that ask by it are answered.
          [this](const std::string& name) {
            const Json typed = stored_lan_ip_override(store_);
            return typed.is_string() && ascii_lower(typed.get<std::string>()) == name;
          }) {
  pm_.set_tool_listener(
      [events = events_](const ToolRunChange& change) { publish_run(*events, change); });
  reload_env();
  link_.set_keep_alive(read_keep_alive(store_));
  // Asked at each use, so the updater follows every reload of the env file.
  updater_ = std::make_unique<Updater>([this] { return env()->sb; }, VERSION, std::move(update));
  // A start that finds no free port is recorded in the server and shows in its report.
  proxy_server_.start(proxy_ports_);
}

PreviewAnswer Api::preview_frame(uint64_t after) {
  const PreviewChoice choice{read_preview_source(store_) == PreviewSource::stream,
                             read_preview_prefs(store_).rate};
  return preview_frames_.next(after, choice);
}

Api::Api(std::vector<uint16_t> proxy_ports)
    : Api(home_dir() + "/.tavro_control.json", home_dir(), {}, std::move(proxy_ports)) {}

Api::~Api() {
  shutdown();
}

void Api::shutdown() {
  events_->shutdown();  // wakes every reader, the notices' first
  notices_.shutdown();
  screen_stream_.shutdown();
  try {
    proxy_server_.stop();
  } catch (const std::exception&) {
    // Nothing to report to at shutdown; the children below must still be stopped.
  }
  // The watch first, so nothing is started again; the tool is stopped while the link it drives
  // through still stands; then the link's own children.
  link_.stop_watch();
  pm_.shutdown();
  link_.shutdown();
}

std::shared_ptr<const Settings> Api::settings() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return settings_;
}

std::shared_ptr<const EnvState> Api::env() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return env_;
}

void Api::publish_settings(Settings s) {
  auto next = std::make_shared<const Settings>(std::move(s));
  std::lock_guard<std::mutex> lock(state_mutex_);
  settings_ = std::move(next);
}

void Api::save_settings(const Json& data) {
  publish_settings(store_.save_settings(data));
  reload_env();
}

void Api::reload_env() {
  std::lock_guard<std::mutex> reload(reload_mutex_);
  LoadedEnv loaded = load_tavro_env(*settings(), env_disk_);
  // Every reload builds a new client, even from unchanged values.
  std::shared_ptr<const Supabase> sb;
  std::shared_ptr<BackendWatch> watch;
  if (loaded.missing.empty()) {
    const std::string url = *loaded.env.get("TAVRO_SUPABASE_URL");
    const std::string key = *loaded.env.get("TAVRO_SUPABASE_KEY");
    const auto current = env();
    watch = same_backend(current, url, key) ? current->watch : std::make_shared<BackendWatch>();
    sb = std::make_shared<const Supabase>(url, key, SUPABASE_TIMEOUT, watch);
  }
  auto next = std::make_shared<const EnvState>(
      EnvState{std::move(loaded.env), std::move(loaded.missing), std::move(sb), std::move(watch),
               std::move(loaded.refused)});
  std::lock_guard<std::mutex> lock(state_mutex_);
  env_ = std::move(next);
}

BackendSeen Api::backend_seen() const {
  const auto watch = env()->watch;
  return watch ? watch->seen() : BackendSeen{};
}

std::shared_ptr<const Supabase> Api::require_sb() const {
  auto sb = env()->sb;
  if (!sb) {
    throw SupabaseError("tavro.env is missing or incomplete \u2014 see Setup.",
                        ErrorCode::env_missing);
  }
  return sb;
}

std::string Api::tools_path(const std::string& rel) const {
  return join_path(settings()->tavro_dir, rel);
}

void Api::set_folder_picker(FolderPicker picker) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  folder_picker_ = std::move(picker);
}

std::optional<std::string> Api::pick_folder() const {
  FolderPicker picker;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    picker = folder_picker_;
  }
  // The chooser waits for the user: never under the lock.
  return picker ? picker() : std::nullopt;
}

}  // namespace tavro
