/*
 * Reads and rewrites the tools' env file. Parsing and rendering are pure text functions over an
 * ordered EnvMap. Loading reports which required keys are empty and whether the system refused
 * access. Merging reads the file, overlays the given values and writes it atomically. Loading and
 * merging both hold one process-wide mutex, so a merge cannot interleave with another merge or a
 * load.
 */
#include "settings/env_file.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tavro {

namespace {

// Serialises every load and rewrite of env files in this process.
std::mutex& env_file_lock() {
  static std::mutex lock;
  return lock;
}

bool is_env_key(const std::string& key) {
  return std::find(ENV_KEYS.begin(), ENV_KEYS.end(), key) != ENV_KEYS.end();
}

std::string unquote(std::string value) {
  if (value.size() >= 2) {
    const char first = value.front();
    // Only a matching pair of quotes is stripped, once: 'a' becomes a, while a lone quote
    // character or mismatched quotes stay as they are.
    if ((first == '"' || first == '\'') && value.back() == first) {
      return value.substr(1, value.size() - 2);
    }
  }
  return value;
}

// A refusal says that something is there which the system keeps from us; every other error
// (nothing there, not a folder) is what it seems.
bool refused_by_system(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

LoadedEnv load_locked(const Settings& settings, const EnvDisk& disk = {}) {
  LoadedEnv loaded;
  const FileRead read = disk.read_file(env_file_path(settings));
  // Unreadable or non-UTF-8 bytes leave env empty, so missing then lists every key in ENV_KEYS.
  if (read.bytes && is_valid_utf8(*read.bytes)) loaded.env = parse_env_text(*read.bytes);
  loaded.missing = missing_env_keys(loaded.env);
  // The folder listing is checked too, because a refused folder can make the file look merely
  // absent.
  if (refused_by_system(read.error) || refused_by_system(disk.list_folder(settings.tavro_dir))) {
    loaded.refused = settings.tavro_dir;
  }
  return loaded;
}

std::string write_locked(const Settings& settings, const EnvMap& env) {
  const std::string path = env_file_path(settings);
  // Makes the tools folder when needed, before the atomic write.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_file_atomic(path, render_env_text(env));
  return path;
}

}  // namespace

void EnvMap::set(const std::string& key, const std::string& value) {
  for (auto& item : items_) {
    // A linear search keeps first-seen order: a repeated key keeps its first position and takes
    // the new value.
    if (item.first == key) {
      item.second = value;
      return;
    }
  }
  items_.emplace_back(key, value);
}

const std::string* EnvMap::get(const std::string& key) const {
  for (const auto& item : items_) {
    if (item.first == key) return &item.second;
  }
  return nullptr;
}

std::string env_file_path(const Settings& settings) {
  std::string dir = settings.tavro_dir;
  // Adds a slash only when missing, so "/tools" and "/tools/" both give "/tools/tavro.env", and an
  // empty folder gives "/tavro.env".
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + "tavro.env";
}

EnvMap parse_env_text(const std::string& text) {
  EnvMap env;
  for (const std::string& raw : split_lines(text)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // A leading "export " is dropped so that shell-style lines parse. Only the first "=" splits,
    // so values may contain "=".
    if (starts_with(line, "export ")) line = line.substr(7);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    env.set(trim(line.substr(0, eq)), unquote(trim(line.substr(eq + 1))));
  }
  return env;
}

std::string render_env_text(const EnvMap& env) {
  std::vector<std::string> lines;
  for (const auto& key : ENV_KEYS) {
    const std::string* value = env.get(key);
    // ENV_KEYS come first, in their order, then other keys in first-seen order. Entries with empty
    // values are left out of the file.
    if (value != nullptr && !value->empty()) lines.push_back(key + "=" + *value);
  }
  for (const auto& [key, value] : env.items()) {
    if (!is_env_key(key) && !value.empty()) lines.push_back(key + "=" + value);
  }
  std::string text;
  // Lines are joined with LF and the text always ends in one LF, so an empty map renders as "\n".
  for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
  return text + "\n";
}

std::vector<std::string> missing_env_keys(const EnvMap& env) {
  std::vector<std::string> missing;
  for (const auto& key : ENV_KEYS) {
    const std::string* value = env.get(key);
    if (value == nullptr || value->empty()) missing.push_back(key);
  }
  return missing;
}

LoadedEnv load_tavro_env(const Settings& settings, const EnvDisk& disk) {
  std::lock_guard<std::mutex> lock(env_file_lock());
  return load_locked(settings, disk);
}

std::string merge_env_values(const Settings& settings,
                             const std::vector<std::pair<std::string, std::string>>& values) {
  std::lock_guard<std::mutex> lock(env_file_lock());
  EnvMap merged = load_locked(settings).env;
  for (const auto& [key, value] : values) {
    std::string trimmed = trim(value);
    // Blank values and keys outside ENV_KEYS are ignored, so a merge never clears a key or adds
    // new variables. Entries the user added to the file are kept.
    if (is_env_key(key) && !trimmed.empty()) merged.set(key, trimmed);
  }
  return write_locked(settings, merged);
}

}  // namespace tavro
