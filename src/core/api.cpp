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

// A tool run's start or end, as an event about its phone.
void publish_run(EventJournal& events, const ToolRunChange& change, EventPhone phone) {
  const JobsSnapshot& run = change.run;
  const std::string id = run.tool_run_id.value_or("");
  if (change.kind == ToolRunChange::Kind::started) {
    events.publish(RunStarted{id, change.name}, std::move(phone));
    return;
  }
  // A run whose process never started has no end of its own: it failed.
  const RunEnd end = run_end(run).value_or(RunEnd::failed);
  const Json upload = ToolOutput::findings_of(run.tool_output.get())["upload_failed"];
  events.publish(
      RunEnded{id, change.name, end, run.tool_exit_code, run.tool_stopped_by,
               upload.is_string() ? std::optional(upload.get<std::string>()) : std::nullopt},
      std::move(phone));
}

// Phone `id` as an event names it: by its name too while other phones are listed.
EventPhone event_phone(const std::vector<Phone>& phones, const std::string& id) {
  if (phones.size() < 2) return EventPhone{id, std::nullopt};
  for (const Phone& p : phones) {
    if (p.id == id) return EventPhone{id, p.name};
  }
  return EventPhone{id, "Phone " + id};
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
      listed_([this] {
        auto listed = std::make_shared<Listed>();
        listed->phones = std::make_shared<const std::vector<Phone>>(read_phones(store_));
        return listed;
      }()),
      link_(
          timings, pm_.log(), [this] { return rig_phone(FIRST_PHONE, phones()->front()); },
          publisher(FIRST_PHONE), keep_alive),
      timings_(timings),
      keep_alive_timings_(keep_alive),
      previews_(stream),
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
  pm_.set_tool_listener([events = events_, listed = listed_](const ToolRunChange& change) {
    std::shared_ptr<const std::vector<Phone>> phones;
    {
      std::lock_guard<std::mutex> lock(listed->mutex);
      phones = listed->phones;
    }
    publish_run(*events, change, event_phone(*phones, change.phone));
  });
  reload_env();
  link_.set_keep_alive(read_keep_alive(store_));
  for (const Phone& phone : *phones()) {
    if (phone.id != FIRST_PHONE) other_link(phone);
  }
  // Asked at each use, so the updater follows every reload of the env file.
  updater_ = std::make_unique<Updater>([this] { return env()->sb; }, VERSION, std::move(update));
  // A start that finds no free port is recorded in the server and shows in its report.
  proxy_server_.start(proxy_ports_);
}

PreviewAnswer Api::preview_frame(uint64_t after, const std::string& id) {
  PreviewFrames& frames = picture_source(id).frames;
  const PreviewChoice choice{read_preview_source(store_) == PreviewSource::stream,
                             read_preview_prefs(store_).rate};
  return frames.next(after, choice);
}

ScreenStream& Api::screen_stream(const std::string& id) {
  return picture_source(id).stream;
}

Api::Api(std::vector<uint16_t> proxy_ports)
    : Api(home_dir() + "/.tavro_control.json", home_dir(), {}, std::move(proxy_ports)) {}

Api::~Api() {
  shutdown();
}

void Api::shutdown() {
  events_->shutdown();  // wakes every reader, the notices' first
  notices_.shutdown();
  previews_.shutdown();
  try {
    proxy_server_.stop();
  } catch (const std::exception&) {
    // Nothing to report to at shutdown; the children below must still be stopped.
  }
  // The watch first, so nothing is started again; the tool is stopped while the link it drives
  // through still stands; then the link's own children.
  std::vector<PhoneLink*> links{&link_};
  {
    std::lock_guard<std::mutex> lock(links_mutex_);
    for (const auto& [id, link] : other_links_) links.push_back(link.get());
  }
  for (PhoneLink* link : links) link->stop_watch();
  pm_.shutdown();
  for (PhoneLink* link : links) link->shutdown();
}

// --- the phones' links ---------------------------------------------------------------------------

std::shared_ptr<const std::vector<Phone>> Api::phones() const {
  std::lock_guard<std::mutex> lock(listed_->mutex);
  return listed_->phones;
}

void Api::refresh_phones() {
  auto next = std::make_shared<const std::vector<Phone>>(read_phones(store_));
  std::lock_guard<std::mutex> lock(listed_->mutex);
  listed_->phones = std::move(next);
}

void Api::remove_phone(const std::string& id) {
  // Phone 1 is refused by the list itself, in its words, before its link is looked at.
  if (id == FIRST_PHONE) tavro::remove_phone(store_, id);
  PhoneLink& removed = link(id);
  const RigPhone phone = removed.phone();
  if (removed.snapshot().view.state != LinkState::down) {
    throw PhoneRefused(phone.name +
                       "\u2019s phone link is still running \u2014 stop it before removing the "
                       "phone.");
  }
  if (const JobsSnapshot run = pm_.jobs(id); run.tool_running) {
    throw PhoneRefused(phone.name + " is still running " + run.tool_name.value_or("a tool") +
                       " \u2014 stop it before removing the phone.");
  }
  tavro::remove_phone(store_, id);
  refresh_phones();
  {
    std::lock_guard<std::mutex> lock(links_mutex_);
    for (auto it = other_links_.begin(); it != other_links_.end(); ++it) {
      if (it->first != id) continue;
      removed_links_.push_back(std::move(it->second));
      other_links_.erase(it);
      break;
    }
  }
  // A link with only its forwards up is down, so they may still run: they end here, and so does
  // its watch, for good. The object stays (a call may still hold it), found by no id.
  removed.shutdown();
}

RigPhone Api::rig_phone(const std::string& id, const Phone& known) const {
  const auto list = phones();
  const auto s = settings();
  const Phone* listed = &known;
  for (const Phone& p : *list) {
    if (p.id == id) listed = &p;
  }
  RigPhone phone;
  phone.wda_dir = s->wda_dir;
  // Phone 1's UDID is the setting as the program holds it now.
  phone.udid = id == FIRST_PHONE ? s->udid : listed->udid;
  phone.id = id;
  phone.name = listed->name;
  phone.wda_port = listed->wda_port;
  phone.stream_port = listed->stream_port;
  phone.several = list->size() > 1;
  return phone;
}

std::vector<RigPhone> Api::rig_phones() const {
  std::vector<RigPhone> out;
  for (const Phone& p : *phones()) out.push_back(rig_phone(p.id, p));
  return out;
}

LinkListener Api::publisher(const std::string& id) {
  return [this, id](const LinkEvent& e) {
    const RigPhone phone = rig_phone(id, Phone{id, "Phone " + id});
    EventPhone about{id, phone.several ? std::optional(phone.name) : std::nullopt};
    std::visit([&](auto& v) { events_->publish(v, about); }, e);
  };
}

PhoneLink& Api::link(const std::string& id) {
  if (id == FIRST_PHONE) return link_;
  {
    std::lock_guard<std::mutex> lock(links_mutex_);
    for (const auto& [built, link] : other_links_) {
      if (built == id) return *link;
    }
  }
  // Not built yet: a phone listed since the last reading, or none.
  for (int reading = 0; reading < 2; ++reading) {
    for (const Phone& p : *phones()) {
      if (p.id == id) return other_link(p);
    }
    if (reading == 0) refresh_phones();
  }
  throw PhoneRefused("There is no phone " + id + ".");
}

Phone Api::listed_entry(const std::string& id) {
  for (int reading = 0; reading < 2; ++reading) {
    for (const Phone& p : *phones()) {
      if (p.id == id) return p;
    }
    if (reading == 0) refresh_phones();
  }
  throw PhoneRefused("There is no phone " + id + ".");
}

RigPhone Api::listed_phone(const std::string& id) {
  return rig_phone(id, listed_entry(id));
}

PictureSource& Api::picture_source(const std::string& id) {
  const Phone known = listed_entry(id);
  return previews_.of(id, [this, known] { return rig_phone(known.id, known); });
}

PhoneLink& Api::other_link(const Phone& phone) {
  PhoneLink* built = nullptr;
  {
    std::lock_guard<std::mutex> lock(links_mutex_);
    for (const auto& [id, link] : other_links_) {
      if (id == phone.id) return *link;
    }
    // Its lines in the live log say which phone they came from.
    auto link = std::make_unique<PhoneLink>(
        timings_, pm_.log()->for_phone(phone.id),
        [this, phone] { return rig_phone(phone.id, phone); }, publisher(phone.id),
        keep_alive_timings_);
    built = link.get();
    other_links_.emplace_back(phone.id, std::move(link));
  }
  // Its switch as stored, once, by the one call that built it.
  built->set_keep_alive(phone.keep_alive);
  return *built;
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
