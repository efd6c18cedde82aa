// The tools' env file, tavro.env in the tools folder: KEY=VALUE lines holding the backend
// credentials and the AI key that the tools need, and any variables the user adds for them.
// It is the only place the backend key is kept.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "settings/settings_store.hpp"

namespace tavro {

// The keys every tool run needs, in the order of the missing-keys list and the written file.
inline const std::vector<std::string> ENV_KEYS = {"TAVRO_SUPABASE_URL", "TAVRO_SUPABASE_KEY",
                                                  "ANTHROPIC_API_KEY"};

// Keys in the order they first appeared; a later value replaces an earlier one in place.
class EnvMap {
 public:
  void set(const std::string& key, const std::string& value);
  const std::string* get(const std::string& key) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

std::string env_file_path(const Settings& settings);

// Pure readers and writers of the file's text.
EnvMap parse_env_text(const std::string& text);
std::string render_env_text(const EnvMap& env);
std::vector<std::string> missing_env_keys(const EnvMap& env);

struct LoadedEnv {
  EnvMap env;
  std::vector<std::string> missing;
  // The tools folder, when the system refused to let it or its env file be read (EACCES or
  // EPERM: something is there). macOS refuses a folder on the Desktop, in Documents or in
  // Downloads until the user allows it; the file then only seems to be missing.
  std::optional<std::string> refused;
};

// How the loader reads the disk. Tests stand in a system that refuses, which root never meets.
struct EnvDisk {
  std::function<FileRead(const std::string& path)> read_file = read_file_checked;
  std::function<std::error_code(const std::string& folder)> list_folder = list_folder_error;
};

// An absent, unreadable or non-UTF-8 file reads as empty (all keys missing).
LoadedEnv load_tavro_env(const Settings& settings, const EnvDisk& disk = {});
// Under the env file lock, from the read to the write: stores the non-blank (trimmed) values
// given for ENV_KEYS over the current file and rewrites it, owner-only, making the folder as
// needed. Returns the path written.
std::string merge_env_values(const Settings& settings,
                             const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace tavro
