// Api: the one owner of the program's state — the settings store and its snapshot, the env
// file's state and the backend client built from it, the process manager, one phone link per
// phone, the event journal and the notices chosen from it, the subscription server — and the
// object every operation is handed. The operations themselves live in ops/<area>.cpp, each
// area's table of rows beside its handlers; operations.cpp joins the tables.
//
// Operations run on many threads at once. The members that change (the settings, the env
// state, the list of phones) are immutable snapshots replaced whole, each under its own short
// lock (`state_mutex_`; the list of phones under the mutex of `listed_`, shared with the tool
// slots' listener); an operation reads a snapshot once and works on it. Reloads of the env file
// are serialised by `reload_mutex_`, so an older reload never publishes last.
//
// Phone links: phone 1's is built with the Api; every other listed phone's is built at
// construction from the list, or when first asked for after the list has gained it. A link is
// never destroyed before the Api, so a reference to one stays valid. `links_mutex_` guards only
// the list of built links: it is held to find or insert one (a link's constructor only starts its
// watch's thread) and never while a link is called. A link reads its phone at each use from the
// list snapshot (under those locks, briefly, possibly inside the link's own lock), so the order
// is link → snapshot locks, and the Api never calls a link while holding one of them. A removed
// phone's link is stopped and set aside, not destroyed, and no longer found by its id.
//
// Tool slots: one per phone, all in the process manager (one lock for all of them, see
// process_manager.hpp); a phone's slot is named by its id, which the operations check against
// the list (through `link(id)`) before they use it. Each run's start and end is published with
// its phone.
//
// Picture sources: one per phone (picture_sources.hpp), built when its picture is first asked
// for, never destroyed before the Api. Its lock guards only the list of sources and is never held
// while a source is called; a source reads its phone at each use from the list snapshot (under
// the list's lock, briefly, on a stream's reader thread or under a screenshot's lock), so the
// order is source → snapshot locks, as for a link.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/supabase_client.hpp"
#include "core/events.hpp"
#include "core/notices.hpp"
#include "link/phone_link.hpp"
#include "proxy/subscription_server.hpp"
#include "settings/env_file.hpp"
#include "settings/phones.hpp"
#include "settings/settings_store.hpp"
#include "supervision/picture_sources.hpp"
#include "supervision/preview_frames.hpp"
#include "supervision/process_manager.hpp"
#include "supervision/stream.hpp"
#include "update/updater.hpp"

namespace tavro {

// What the env file gave at the last reload, published as one step.
struct EnvState {
  EnvMap env;
  std::vector<std::string> missing;
  std::shared_ptr<const Supabase> sb;  // null while a required key is missing
  // The backend's last answer to this address and key, kept across reloads that change
  // neither; null with `sb`.
  std::shared_ptr<BackendWatch> watch;
  // The tools folder when the system refused to let it or its env file be read.
  std::optional<std::string> refused;
};

class Api {
 public:
  // Reads the settings from `settings_path` (normally ~/.tavro_control.json, with defaults
  // under `home`), loads the env file they name and starts the subscription server on the
  // first free port of `proxy_ports` (tests and tavro-serve pass free ones). `update` lets tests
  // give the updater a bundle, temporary folder and exit of their own; `keep_alive`, the phone
  // link's watch its waits; `stream`, the screen stream's; `disk`, how the env file and the
  // tools folder are read.
  Api(const std::string& settings_path, const std::string& home, SupervisionTimings timings = {},
      std::vector<uint16_t> proxy_ports = DEFAULT_PORTS, UpdaterOptions update = {},
      KeepAliveTimings keep_alive = {}, StreamTimings stream = {}, EnvDisk disk = {});
  // The user's own settings file under $HOME.
  explicit Api(std::vector<uint16_t> proxy_ports = DEFAULT_PORTS);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Stops what the program started. Safe to call twice and while operations still run.
  void shutdown();

  // --- what operations reach ---
  std::shared_ptr<const Settings> settings() const;
  std::shared_ptr<const EnvState> env() const;
  const SettingsStore& store() const { return store_; }
  ProcessManager& processes() { return pm_; }
  // Phone `id`'s link: forwards, launch, keep-alive and its one state. PhoneRefused "There is no
  // phone 7." when the list of phones has no such phone.
  PhoneLink& link(const std::string& id = FIRST_PHONE);
  // Every listed phone as its link reaches it, phone 1 first, from the list's last reading.
  std::vector<RigPhone> rig_phones() const;
  // Reads the list of phones again (it changes when a phone is saved or edited by hand).
  void refresh_phones();
  // Removes phone `id` from the list. PhoneRefused, in words, for phone 1, an unknown phone, a
  // phone whose link is in any state but down and one whose tool runs. Its link is then stopped
  // (its watch ended, what it started sent SIGTERM) and kept aside until the Api goes.
  void remove_phone(const std::string& id);
  // Every change of an owned state, in order.
  const EventJournal& events() const { return *events_; }
  // Phone `id` as its link reaches it now. PhoneRefused "There is no phone 7." when the list of
  // phones has no such phone.
  RigPhone listed_phone(const std::string& id);
  // The one reader of phone `id`'s screen stream, for the live preview; PhoneRefused as above.
  ScreenStream& screen_stream(const std::string& id = FIRST_PHONE);
  // Phone `id`'s next preview picture after `after`, as bytes, from the source and at the rate
  // the user chose (read from the settings at each call); PhoneRefused as above.
  PreviewAnswer preview_frame(uint64_t after, const std::string& id = FIRST_PHONE);
  // The moments worth a desktop notification; the window listens to them.
  Notices& notices() { return notices_; }
  ProxyServer& proxy_server() { return proxy_server_; }
  // The one self-updater; it reaches the backend client of the latest reload on its own.
  Updater& updater() { return *updater_; }
  // The backend client, or SupabaseError "tavro.env is missing or incomplete — see Setup.".
  std::shared_ptr<const Supabase> require_sb() const;
  // What the backend's last answer said, `unknown` before any or while a key is missing.
  BackendSeen backend_seen() const;
  // A path inside the tools folder of the current settings.
  std::string tools_path(const std::string& rel) const;

  // Saves `data` over the stored settings (SettingsStore::save_settings), publishes the result
  // and reloads the env file, which the tools folder may have moved.
  void save_settings(const Json& data);
  void reload_env();

  // The window's native folder chooser: the chosen folder, or nothing when cancelled. Without
  // one (tavro-serve) picking a folder answers as a cancel.
  using FolderPicker = std::function<std::optional<std::string>()>;
  void set_folder_picker(FolderPicker picker);
  std::optional<std::string> pick_folder() const;

 private:
  // Publishes new settings, as the store returned them after a save.
  void publish_settings(Settings s);
  std::shared_ptr<const std::vector<Phone>> phones() const;
  // Phone `id` as its link reaches it now; `known` stands in for a phone no longer listed.
  RigPhone rig_phone(const std::string& id, const Phone& known) const;
  // The link's listener: its events, each marked with the phone.
  LinkListener publisher(const std::string& id);
  // The link of a listed phone other than phone 1, built if it has none yet.
  PhoneLink& other_link(const Phone& phone);
  // The listed phone `id`, reading the list again once when it is not there; PhoneRefused.
  Phone listed_entry(const std::string& id);
  PictureSource& picture_source(const std::string& id);
  SettingsStore store_;
  ProcessManager pm_;
  mutable std::mutex state_mutex_;  // guards only the snapshot pointers and the picker below
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<const EnvState> env_;
  FolderPicker folder_picker_;
  std::mutex reload_mutex_;
  const EnvDisk env_disk_;
  std::unique_ptr<Updater> updater_;
  std::vector<uint16_t> proxy_ports_;
  // The list of phones, phone 1 first; shared with the tool slots' listener, which names a run's
  // phone and may run after this object is gone.
  struct Listed {
    mutable std::mutex mutex;  // guards only the pointer
    std::shared_ptr<const std::vector<Phone>> phones;
  };
  const std::shared_ptr<Listed> listed_;
  // Before everything that publishes into it.
  // Shared with the tool slots' listener, which a run's reader thread may call after this object
  // is gone (a run stopped at shutdown ends on its own thread).
  const std::shared_ptr<EventJournal> events_ = std::make_shared<EventJournal>();
  // After what their keep-alive threads read (the settings, the list of phones); shutdown() ends
  // those threads before the children are stopped, so nothing starts them again. Phone 1's link,
  // then the others' in the order they were built.
  PhoneLink link_;
  SupervisionTimings timings_;
  KeepAliveTimings keep_alive_timings_;
  mutable std::mutex links_mutex_;
  std::vector<std::pair<std::string, std::unique_ptr<PhoneLink>>> other_links_;
  std::vector<std::unique_ptr<PhoneLink>> removed_links_;  // stopped; kept for their references
  // Each phone's screen stream and preview pictures; shutdown() ends their reader threads, which
  // read the list of phones above.
  PictureSources previews_;
  // Reads the event journal; shutdown() ends it first.
  Notices notices_;
  // Last, so it is destroyed first: its request threads read the settings store.
  ProxyServer proxy_server_;
};

}  // namespace tavro
