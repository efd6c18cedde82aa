// The per-user settings file: the three settings the Settings view edits, and flags — every
// other named value the program keeps between runs. No cache: every read parses the file and
// every write replaces it whole, so all callers always see the latest stored value.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>

#include "base/json_value.hpp"

namespace tavro {

// The settings mapping: always all three members, home-expanded.
struct Settings {
  std::string tavro_dir;  // the tools folder
  std::string wda_dir;    // the WebDriverAgent checkout
  std::string udid;       // the phone
  Json to_json() const;
};

// The defaults for a given home folder (the built-in udid is the developer's own phone).
Settings default_settings(const std::string& home);

// The settings file's text for an object: two-space indent, ASCII only with lower-case \u
// escapes, member order kept, no line end after the final brace.
std::string render_settings_file(const Json& data);

class SettingsStore {
 public:
  // `path` is normally ~/.tavro_control.json; `home` gives the defaults.
  SettingsStore(std::string path, const std::string& home);

  const std::string& path() const { return path_; }
  // What a setting reads as when the file does not hold it.
  const Settings& defaults() const { return defaults_; }

  Settings load_settings() const;
  // Stores the members tavro_dir, wda_dir and udid of `data` that hold non-blank texts
  // (trimmed, home-expanded); adds missing defaults to the file. Raises TypeError when
  // `data` is not an object, before anything is written.
  Settings save_settings(const Json& data) const;

  // The stored member `name` (even a stored null), or `fallback` when there is none.
  Json get_flag(const std::string& name, const Json& fallback = nullptr) const;
  // The stored members among `names` from one read of the file, so they agree with each other;
  // those the file lacks are left out.
  Json get_flags(std::initializer_list<const char*> names) const;
  // Sets `name` (in place, or appended) and writes the file; returns `value`.
  Json set_flag(const std::string& name, const Json& value) const;

 private:
  Json read_raw_locked() const;
  void write_raw_locked(const Json& data) const;

  std::string path_;
  Settings defaults_;
  // Every read and write of the file holds this lock; writers hold it from read to write.
  mutable std::mutex mutex_;
};

}  // namespace tavro
