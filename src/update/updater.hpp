// The self-updater. `check` reads the release manifest from the releases bucket and tells
// whether it is newer than the running version; `start_apply` downloads the release archive on a
// background thread, verifies its SHA-256 against the manifest and its Ed25519 signature against
// the release key built into the program, checks the archive's listing
// (zip_listing.hpp), extracts it into a private work folder and hands the replacement of the
// running bundle to a detached swap script (swap_script.hpp), which waits for this process to
// end, keeps a backup, copies the new bundle in and starts it, and puts the backup back when the
// copy fails or the new version does not show its window. This process then ends at once.
//
// Fail-safe: nothing touches the installed bundle before the checksum and the signature match;
// any failure before the swap removes the work folder; only the packaged app updates itself.
//
// Trust: the checksum proves the download whole, the signature proves who made it. Anyone who
// can write the releases bucket (every rig holds a backend key) could otherwise ship code to
// every panel; with a release key built in, only the holder of its private half can. A release
// must also be newer than the running version, so an old signed release with a known fault cannot
// be pushed back, and its size is bounded before and while it unpacks.
//
// The updater answers in its own types; what the user can act on is returned as an error text,
// what fails unexpectedly is thrown (tavro::Failure, SupabaseError).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/supabase_client.hpp"
#include "base/json_value.hpp"
#include "base/outcome.hpp"
#include "base/wire.hpp"
#include "platform/app_bundle.hpp"
#include "platform/mac_host.hpp"

namespace tavro {

inline constexpr const char* RELEASES_BUCKET = "tavro-control-releases";
inline constexpr const char* LATEST_PATH = "latest.json";
// A download beyond this is stopped and refused.
inline constexpr uint64_t RELEASE_DOWNLOAD_LIMIT = uint64_t{1} << 30;

// The Base64 of the raw 32-byte Ed25519 public key that releases are signed with, as the build
// was configured; empty in a development build, which then installs releases unverified.
std::string_view built_in_release_key();

// --- pure parts -------------------------------------------------------------------------------

// The first three runs of decimal digits, padded with zeros: "v1.2" → {1, 2, 0}. Keys compare
// member by member. A run too long for 64 bits counts as the largest value.
using VersionKey = std::array<uint64_t, 3>;
VersionKey semver(std::string_view text);

// The manifest's `version` as text: a text as it is, a number in decimal, absent or null empty.
std::string manifest_version(const Json& manifest);

// Whether this Mac can run a release, from the manifest's `minimum_system_version` (a text such as
// "14.0") and `architectures` (a list of "arm64" and "x86_64"). A manifest without them, or with
// values that name nothing (no digits, no known architecture), counts as runnable, as releases did
// before they named either. An Intel-only release runs on Apple silicon under Rosetta: runnable,
// with a note. A macOS version or processor that could not be read refuses a release that names
// a condition on it, saying so.
struct Runnability {
  bool runnable = true;
  // What stands in the way, or the note beside a release that runs; empty when nothing needs
  // saying. One clause without its end: "Tavro Control 1.2.0 needs macOS 14.0 or later; this
  // Mac runs 12.7".
  std::string reason;
};
Runnability release_runnability(const Json& manifest, const MacHost& host);
// Does the manifest name a minimum macOS or the processors it runs on? Only then is the Mac asked.
bool release_names_its_macs(const Json& manifest);

// A manifest `url` must name an object inside the releases bucket: no leading "/", no "." or
// ".." segment. Raises ValueError saying which it was.
void check_release_path(const std::string& storage_path);

// After extraction: every symbolic link under `folder`, followed to its end, must stay inside
// `folder`. Raises ValueError naming the first that does not.
void check_links_inside(const std::string& folder);

// The first folder whose name ends in ".app", depth first with parents before children and
// subfolders in the order the file system lists them; a match is not looked into.
std::optional<std::string> find_app_bundle(const std::string& folder);

// The SHA-256 of a file as 64 lower-case hexadecimal digits, read 1 MiB at a time. Raises OSError.
std::string sha256_file(const std::string& path);

// Does `signature` (Base64 of 64 bytes) sign the exact bytes of the file at `path` under
// `public_key` (Base64 of the raw 32 bytes)? False for a signature of the wrong form. The file
// is mapped, not read into memory. Raises OSError when the file cannot be read and ValueError
// when `public_key` is no Ed25519 key.
bool release_signature_matches(const std::string& path, const std::string& signature,
                               const std::string& public_key);

// A folder on a volume that takes "A" and "a" for the same name (macOS's default)? Found by
// trying, so it holds on any system. Raises OSError when the folder cannot be written.
bool volume_ignores_case(const std::string& folder);

// Streams the release archive `storage_path` of the releases bucket to `file`; `on_bytes`
// gets the bytes received so far and the announced total (0 when unknown) after each chunk.
// Raises with the HTTP client's text on a failed exchange or a status outside 200–299, and
// ValueError when the archive is announced as, or turns out, larger than `max_bytes`.
void download_release(const Supabase& sb, const std::string& storage_path, const std::string& file,
                      std::chrono::milliseconds read_limit, uint64_t max_bytes,
                      const std::function<void(uint64_t received, uint64_t total)>& on_bytes);

// --- the updater ------------------------------------------------------------------------------

// Where an apply stands, by the names the page reads (UPDATE_PHASES).
enum class UpdatePhase { idle, downloading, verifying, installing, relaunching, error };
inline constexpr std::array<WireName<UpdatePhase>, 6> UPDATE_PHASES = {{
    {UpdatePhase::idle, "idle"},
    {UpdatePhase::downloading, "downloading"},
    {UpdatePhase::verifying, "verifying"},
    {UpdatePhase::installing, "installing"},
    {UpdatePhase::relaunching, "relaunching"},
    {UpdatePhase::error, "error"},
}};

// What a check found: the latest release beside the running version, or why the manifest could
// not be read (and then nothing else).
struct UpdateCheck {
  std::optional<std::string> error;
  bool available = false;          // the manifest's version is newer than the running one
  std::string version;             // manifest_version() of the manifest
  Json notes = "";                 // the manifest's `notes` as they are; "" when it has none
  std::string current;             // the running version
  bool bundled = false;            // is_bundled()
  bool verified = false;           // releases are checked against a release key before they install
  bool runnable = true;            // release_runnability() on this Mac
  std::optional<std::string> why;  // its reason as a sentence; nothing when there is none
};

// Where an apply stands. `pct` follows the download while its length is known and is 100 from
// verifying on; `done` is set with the last phase, relaunching or error, and `error` with error.
struct UpdateProgress {
  UpdatePhase phase = UpdatePhase::idle;
  int pct = 0;
  std::optional<std::string> error;
  bool done = false;
};

// An update that did not start, whose previous version was put back.
struct RolledBack {
  std::string from;  // the version put back: the one running now
  std::string to;    // the version that did not start
  double at = 0;     // when, in seconds since the Unix epoch
};

struct UpdaterOptions {
  // Where the program runs from; nothing: this process's own (running_app_bundle()).
  std::optional<AppBundle> bundle;
  // Where the work folders, the swap script, its log and its record of a version put back go,
  // and where the swap script looks for the new app's launch marks; empty: update_folder(), the
  // user's temporary folder, where every app writes its marks (launch_marks.hpp).
  std::string temp_dir;
  // The process the swap script waits for; 0: this one.
  pid_t app_pid = 0;
  // Ends the process once the swap script runs; empty: flush and end at once with status 0,
  // skipping the normal shutdown.
  std::function<void()> exit_now;
  std::chrono::milliseconds relaunch_pause{600};  // lets the page's next poll see "relaunching"
  std::chrono::seconds start_limit{60};           // how long the new version has to show its window
  std::chrono::milliseconds read_limit{30000};    // connecting, and each wait for data
  uint64_t download_limit = RELEASE_DOWNLOAD_LIMIT;
  // The release key (built_in_release_key()'s form); nothing: the built-in one.
  std::optional<std::string> release_key;
};

class Updater {
 public:
  using ClientGetter = std::function<std::shared_ptr<const Supabase>()>;

  // `sb_getter` is called at each use, so the updater always sees the current backend client.
  Updater(ClientGetter sb_getter, std::string current_version, UpdaterOptions options = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Reads the manifest and keeps it for the next apply. Refused: no backend client, the download
  // failed (SupabaseError's text), not UTF-8, not JSON. A manifest that is JSON but not an
  // object raises TypeError; the manifest kept from before stays in both cases.
  UpdateCheck check();
  // Done once the apply thread runs. Refused, in this order: an apply still in progress, a
  // development run, no bundle path, a bundle that cannot be replaced where it is, no check yet,
  // a release that is not newer than the running version, a release this Mac cannot run
  // (release_runnability, as the check found it; "… — nothing was downloaded.").
  // At most one apply at a time; a thread that cannot start raises and leaves the error phase.
  Outcome start_apply();
  // Copied under the lock.
  UpdateProgress progress() const;
  // What the last update's swap script left when the new version did not start and it put this
  // one back (ROLLED_BACK_FILE): given once, as the record is removed when read, and only to the
  // packaged app of the version that was put back; nothing otherwise.
  std::optional<RolledBack> take_rolled_back();

  bool is_bundled() const;
  std::optional<std::string> app_bundle_path() const;

  struct Shared;  // progress and settings, shared with the apply thread that may outlive us

 private:
  std::string current_;
  AppBundle bundle_;
  std::shared_ptr<Shared> shared_;
  std::mutex rolled_back_lock_;  // one reader of the record at a time
};

}  // namespace tavro
