// The self-updater. `check` reads the release manifest from the releases bucket and tells
// whether it is newer than the running version; `start_apply` downloads the release archive on a
// background thread, verifies its SHA-256 against the manifest, extracts it into a private work
// folder and hands the replacement of the running bundle to a detached swap script, which waits
// for this process to end, keeps a backup, copies the new bundle in, rolls back when the copy
// fails and starts the app again. This process then ends at once.
//
// Fail-safe: nothing touches the installed bundle before the checksum matches; any failure
// before the swap removes the work folder; only the packaged app updates itself.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/supabase_client.hpp"
#include "base/json_value.hpp"
#include "platform/app_bundle.hpp"

namespace tavro {

inline constexpr const char* RELEASES_BUCKET = "tavro-control-releases";
inline constexpr const char* LATEST_PATH = "latest.json";

// --- pure parts -------------------------------------------------------------------------------

// The first three runs of decimal digits, padded with zeros: "v1.2" → {1, 2, 0}. Keys compare
// member by member. A run too long for 64 bits counts as the largest value.
using VersionKey = std::array<uint64_t, 3>;
VersionKey semver(std::string_view text);

// The manifest's `version` as text: a text as it is, a number in decimal, absent or null empty.
std::string manifest_version(const Json& manifest);

// A manifest `url` must name an object inside the releases bucket: no leading "/", no "." or
// ".." segment. Raises ValueError saying which it was.
void check_release_path(const std::string& storage_path);

// Refuses, before anything is extracted, an archive entry that would land outside the folder it
// is extracted into: an absolute name, a ".." segment, or a name that passes through a symbolic
// link of the same archive. Reads only the zip's central directory. Raises ValueError (also for a
// file that is not a zip archive).
void check_archive_entries(const std::string& zip_path);

// After extraction: every symbolic link under `folder`, followed to its end, must stay inside
// `folder`. Raises ValueError naming the first that does not.
void check_links_inside(const std::string& folder);

// The first folder whose name ends in ".app", depth first with parents before children and
// subfolders in the order the file system lists them; a match is not looked into.
std::optional<std::string> find_app_bundle(const std::string& folder);

// The SHA-256 of a file as 64 lower-case hexadecimal digits, read 1 MiB at a time. Raises OSError.
std::string sha256_file(const std::string& path);

struct SwapPlan {
  std::string app;    // the installed bundle
  std::string fresh;  // the new bundle, inside the work folder
  std::string log;    // appended to, never truncated
  pid_t pid = 0;      // the process the script waits for
};
// The swap script: waits for `pid` to end (at most 60 probes 0.2 s apart), moves the bundle to a
// backup, copies the new one in with ditto, and either deletes the backup or restores it; then
// starts the bundle with open. Every path enters it through shell_quote.
std::string swap_script(const SwapPlan& plan);

// Streams the release archive `storage_path` of the releases bucket to `file`; `on_bytes`
// gets the bytes received so far and the announced total (0 when unknown) after each chunk.
// Raises with the HTTP client's text on a failed exchange or a status outside 200–299.
void download_release(const Supabase& sb, const std::string& storage_path, const std::string& file,
                      std::chrono::milliseconds read_limit,
                      const std::function<void(uint64_t received, uint64_t total)>& on_bytes);

// --- the updater ------------------------------------------------------------------------------

struct UpdaterOptions {
  // Where the program runs from; nothing: this process's own (running_app_bundle()).
  std::optional<AppBundle> bundle;
  // Where the work folders, the swap script and its log go; empty: the user's temporary folder.
  std::string temp_dir;
  // The process the swap script waits for; 0: this one.
  pid_t app_pid = 0;
  // Ends the process once the swap script runs; empty: flush and end at once with status 0,
  // skipping the normal shutdown.
  std::function<void()> exit_now;
  std::chrono::milliseconds relaunch_pause{600};  // lets the page's next poll see "relaunching"
  std::chrono::milliseconds read_limit{30000};    // connecting, and each wait for data
};

class Updater {
 public:
  using ClientGetter = std::function<std::shared_ptr<const Supabase>()>;

  // `sb_getter` is called at each use, so the updater always sees the current backend client.
  Updater(ClientGetter sb_getter, std::string current_version, UpdaterOptions options = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // {ok, available, version, notes, current, bundled}, or {ok false, error}. A manifest that is
  // JSON but not an object raises TypeError and leaves `latest` as it was.
  Json check();
  // {ok, started} once the apply thread runs, or {ok false, error}. At most one apply at a time.
  Json start_apply();
  // {phase, pct, error, done}, copied under the lock.
  Json progress() const;

  bool is_bundled() const;
  std::optional<std::string> app_bundle_path() const;
  const std::string& current() const { return current_; }

  struct Shared;  // progress and settings, shared with the apply thread that may outlive us

 private:
  std::string current_;
  AppBundle bundle_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavro
