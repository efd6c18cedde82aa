/*
 * Keeps the settings file as one JSON object. Each read parses the whole file under mutex_; each
 * write reads it, changes members and rewrites it with write_file_atomic under the same lock.
 * load_settings lays usable stored settings over the home-based defaults, and the flag methods
 * expose every other member unchanged.
 */
#include "settings/settings_store.hpp"

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/home.hpp"
#include "base/text.hpp"

namespace tavro {

namespace {

constexpr const char* kSettingNames[] = {"tavro_dir", "wda_dir", "udid"};

// Any name other than the first two maps to udid; callers pass only the names in kSettingNames.
std::string* member(Settings& s, std::string_view name) {
  if (name == "tavro_dir") return &s.tavro_dir;
  if (name == "wda_dir") return &s.wda_dir;
  return &s.udid;
}

// A usable setting value: a text that is not blank, trimmed and home-expanded.
std::optional<std::string> usable_setting(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string value = trim(it->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return expand_home(value);
}

}  // namespace

Json Settings::to_json() const {
  Json j = Json::object();
  j["tavro_dir"] = tavro_dir;
  j["wda_dir"] = wda_dir;
  j["udid"] = udid;
  return j;
}

Settings default_settings(const std::string& home) {
  return Settings{home + "/Desktop/tavro-phone", home + "/WebDriverAgent",
                  "00008110-001C35E20A68801E"};
}

std::string render_settings_file(const Json& data) {
  return json_text(data, 2, true);
}

SettingsStore::SettingsStore(std::string path, const std::string& home)
    : path_(std::move(path)), defaults_(default_settings(home)) {}

Json SettingsStore::read_raw_locked() const {
  auto text = read_file(path_);
  // A missing file, text that does not parse (parsing runs without exceptions) or a non-object top
  // level all read as an empty object, so callers get defaults, not an error.
  if (!text) return Json::object();
  Json data = Json::parse(*text, nullptr, false);
  if (data.is_discarded() || !data.is_object()) return Json::object();
  return data;
}

void SettingsStore::write_raw_locked(const Json& data) const {
  write_file_atomic(path_, render_settings_file(data));
}

Settings SettingsStore::load_settings() const {
  Json stored;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stored = read_raw_locked();
  }
  Settings s = defaults_;
  // A stored setting replaces its default only when usable, so a blank or non-text member reads as
  // the default.
  for (const char* name : kSettingNames) {
    if (auto value = usable_setting(stored, name)) *member(s, name) = *value;
  }
  return s;
}

Settings SettingsStore::save_settings(const Json& data) const {
  require_object(data, "settings");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Json stored = read_raw_locked();
    Settings defaults = defaults_;
    // Missing defaults go in first, so after any save the file holds all three settings even when
    // `data` gives none.
    for (const char* name : kSettingNames) {
      if (!stored.contains(name)) stored[name] = *member(defaults, name);
    }
    for (const char* name : kSettingNames) {
      // A blank or non-text value in `data` leaves the stored one untouched.
      if (auto value = usable_setting(data, name)) stored[name] = *value;
    }
    write_raw_locked(stored);
  }
  // Read again only after the lock is released, since load_settings takes the same lock.
  return load_settings();
}

Json SettingsStore::get_flag(const std::string& name, const Json& fallback) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json stored = read_raw_locked();
  auto it = stored.find(name);
  return it == stored.end() ? fallback : *it;
}

Json SettingsStore::get_flags(std::initializer_list<const char*> names) const {
  Json stored;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stored = read_raw_locked();
  }
  Json found = Json::object();
  for (const char* name : names) {
    auto it = stored.find(name);
    // Members are moved out of the local copy; the lock covers only the read.
    if (it != stored.end()) found[name] = std::move(*it);
  }
  return found;
}

Json SettingsStore::set_flag(const std::string& name, const Json& value) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Json stored = read_raw_locked();
  stored[name] = value;
  write_raw_locked(stored);
  return value;
}

}  // namespace tavro
