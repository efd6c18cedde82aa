/*
 * Implements the self-updater: a check reads the release manifest and decides whether this Mac can
 * run it, and an apply downloads, verifies, unpacks and hands the bundle swap to a shell script.
 * `Updater::check` stores the manifest and its runnability in `Shared`. `start_apply` reads that
 * pair under the same lock and starts a detached `apply` thread, which reports through
 * `Shared::set`. The thread ends the process with `exit_now` once the swap script is running.
 * `Shared` is held by shared pointer because the apply thread can outlive the `Updater`; any
 * failure in the thread removes its work folder and leaves the error phase with `done` set.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/desktop.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "update/launch_marks.hpp"
#include "update/swap_script.hpp"
#include "update/zip_listing.hpp"

namespace fs = std::filesystem;

namespace tavro {

namespace {

// Bytes asked of the HTTP stream per chunk; each chunk also triggers a progress callback.
constexpr size_t kDownloadChunk = 65536;
// Read buffer for hashing, 1 MiB, allocated once per `sha256_file` call.
constexpr size_t kHashChunk = 1048576;
constexpr const char* kLeftUntouched = " \u2014 refused, install left untouched";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// True when any "/"-separated segment is exactly "." or "..". Empty segments from "//" or a
// trailing "/" pass. Example: "v2/../x.zip" splits into "v2", "..", "x.zip" and is caught at "..".
bool has_dot_segment(std::string_view path) {
  // The bound is `<=` so the segment after the last slash is examined. `start` reaches size()+1
  // only after that final segment.
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment == ".." || segment == ".") return true;
    start = slash + 1;
  }
  return false;
}

// An open file descriptor that is closed on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closing can report a failed write that the page cache held back.
  void close(const std::string& path) {
    // The member is cleared before ::close so the destructor never closes the same number a second
    // time, even when this throws.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw errno_failure(errno, path);
  }

 private:
  int fd_;
};

// Loops because write may take only part of the bytes. EINTR retries the same remainder; any other
// error throws with `path` named.
void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw errno_failure(errno, path);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns 0 for a missing, empty or malformed header, which callers treat as "length unknown".
// Example: "1234" gives 1234, while "12abc" stops parsing early and gives 0.
uint64_t content_length(const HttpResponse& head) {
  const std::string text = trim(head.header("content-length").value_or(""));
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be digits; a partial parse counts as no length.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// "1 GiB", "512 MiB", or bytes when the amount is no whole number of either.
std::string byte_size_text(uint64_t bytes) {
  // Example: 1<<30 gives "1 GiB". 1.5 GiB is not whole GiB but is 1536 MiB. Zero is excluded from
  // both branches and prints "0 bytes".
  if (bytes != 0 && bytes % (uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes != 0 && bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// A file mapped read-only for as long as this lives; an empty file maps to no bytes.
class MappedFile {
 public:
  // The descriptor stays open in `fd_` for as long as the mapping lives.
  explicit MappedFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_.get() < 0 || ::fstat(fd_.get(), &st) != 0) throw errno_failure(errno, path);
    size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a zero length, so an empty file is never mapped and `data_` stays null.
    if (size_ == 0) return;
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (data_ == MAP_FAILED) throw errno_failure(errno, path);
  }
  ~MappedFile() {
    if (data_ != nullptr && data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const unsigned char* bytes() const {
    // Gives a non-null pointer for an empty file, so callers such as EVP_DigestVerify always get a
    // valid address with size 0.
    static const unsigned char none = 0;
    return size_ == 0 ? &none : static_cast<const unsigned char*>(data_);
  }
  size_t size() const { return size_; }

 private:
  Fd fd_;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The archive's listing, read from the file only where the zip's records are.
std::vector<ZipEntry> zip_listing_of(const std::string& path) {
  // Opened at the end (`ate`) so tellg gives the file size without reading it.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw errno_failure(errno, path);
  const auto size = static_cast<uint64_t>(in.tellg());
  // The reader `zip_listing` calls with an offset and count. The result is cut to what was
  // actually read, so a range past the end comes back short rather than padded with zeros.
  const auto read = [&in](uint64_t offset, uint64_t count) {
    std::string bytes(count, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  };
  return zip_listing(read, size);
}

// --- the apply thread --------------------------------------------------------------------------

bool in_progress(UpdatePhase phase) {
  // Only idle and error count as resting, so after a failed apply another may start.
  return phase != UpdatePhase::idle && phase != UpdatePhase::error;
}

// A member of the manifest as text; absent, null or not a text counts as empty.
std::string text_member(const Json& manifest, const char* name) {
  // A missing member and a non-string one both give "", which callers then reject as missing.
  const auto it = manifest.find(name);
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The swap script's record of a version put back, or nothing when the text is not one.
std::optional<RolledBack> rolled_back_record(const std::string& text) {
  // Any text that is not JSON, or an object lacking string `from` and `to` and numeric `at`,
  // yields nothing rather than throwing.
  Json record;
  try {
    record = Json::parse(text);
  } catch (const Json::parse_error&) {
    return std::nullopt;
  }
  if (!record.is_object()) return std::nullopt;
  const auto from = record.find("from");
  const auto to = record.find("to");
  const auto at = record.find("at");
  if (from == record.end() || to == record.end() || at == record.end() || !from->is_string() ||
      !to->is_string() || !at->is_number()) {
    return std::nullopt;
  }
  return RolledBack{from->get<std::string>(), to->get<std::string>(), at->get<double>()};
}

// mkdtemp rewrites the six X's in place in the string's buffer, so `pattern` becomes the created
// folder's path.
std::string make_work_folder(const std::string& temp_dir) {
  std::string pattern = temp_dir + "/tavro-update-XXXXXX";
  // mkdtemp makes the folder readable by its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) throw errno_failure(errno, pattern);
  return pattern;
}

std::string status_text(int status) {
  // A negative status is read as a signal number negated, as Process::wait reports it here.
  // Example: -9 gives "was ended by signal 9".
  return status < 0 ? "was ended by signal " + std::to_string(-status)
                    : "exited with status " + std::to_string(status);
}

// Runs the platform's unzipper with no time limit (a large bundle takes what it takes); its
// output goes to our standard output.
void extract(const std::string& archive, const std::string& folder) {
  // stdout and stderr are merged so the unzipper's messages appear in order in our output.
  SpawnOptions options;
  options.argv = extract_zip_command(archive, folder);
  options.output = OutputMode::merged;
  auto process = Process::spawn(options);
  read_lines(*process, [](std::string&& line) { print_line(line); });
  const int status = process->wait();
  // Any nonzero status fails the apply, and the thrown text names the unzipper program.
  if (status != 0) {
    throw os_error("extracting the release zip failed: " + options.argv[0] + " " +
                   status_text(status));
  }
}

void start_swap(const std::string& temp_dir, const SwapPlan& plan) {
  // Named with our pid, so each run of this process gets its own script path in the temp folder.
  const std::string script = temp_dir + "/tavro-update-" + std::to_string(::getpid()) + ".sh";
  // Written whole before it is made executable and run, so bash never sees a half-written script.
  write_file_atomic(script, swap_script(plan));
  // 0755 gives the owner execute permission; the script is still started through /bin/bash
  // explicitly.
  if (::chmod(script.c_str(), 0755) != 0) throw errno_failure(errno, script);
  SpawnOptions options;
  options.argv = {"/bin/bash", script};
  options.output = OutputMode::discard;
  auto process = Process::spawn(options);  // a session of its own: our exit does not reach it
  // Normally this process ends first; when it does not, the finished script is still reaped.
  std::thread([process] { process->wait(); }).detach();
}

}  // namespace

struct Updater::Shared {
  // Called afresh at each use, so a backend reconfigured after construction is seen by the next
  // check or apply.
  ClientGetter sb_getter;
  UpdaterOptions options;
  mutable std::mutex lock;  // guards `latest`, `latest_fits` and `progress`
  Json latest;
  Runnability latest_fits;  // release_runnability of `latest` on this Mac, found by the check
  UpdateProgress progress;

  // Every progress change goes through here so the UI thread's `progress()` copy never sees a
  // half-made change.
  void set(const std::function<void(UpdateProgress&)>& change) {
    std::lock_guard<std::mutex> guard(lock);
    change(progress);
  }
};

namespace {

// `manifest` refers to the thread's own copy, since std::thread copies its arguments. A later
// check that replaces `latest` does not affect an apply already running.
void apply(const std::shared_ptr<Updater::Shared>& shared, const std::string& bundle,
           const Json& manifest, const std::string& current) {
  const UpdaterOptions& options = shared->options;
  std::string work;
  try {
    // Made first so that every later failure has a folder to clean up.
    work = make_work_folder(options.temp_dir);
    const auto sb = shared->sb_getter ? shared->sb_getter() : nullptr;
    if (!sb) throw value_error("tavro.env isn't configured");
    const std::string url = trim(text_member(manifest, "url"));
    // Lower-cased because `sha256_file` produces lower-case hex. An upper-case manifest digest
    // therefore still matches.
    const std::string expected = ascii_lower(trim(text_member(manifest, "sha256")));
    if (url.empty() || expected.empty()) throw value_error("latest.json is missing url or sha256");
    // Rejects addresses, absolute paths and dot segments before any request is made.
    check_release_path(url);

    const std::string archive = work + "/release.zip";
    download_release(*sb, url, archive, options.read_limit, options.download_limit,
                     [&](uint64_t received, uint64_t total) {
                       // With no announced length the percentage is left at 0. Example: 32768 of
                       // 65536 bytes gives 50, and the min keeps it at 100 if more arrives than
                       // announced.
                       if (total == 0) return;
                       const int pct =
                           static_cast<int>(std::min<uint64_t>(100, received * 100 / total));
                       shared->set([&](UpdateProgress& p) {
                         p.phase = UpdatePhase::downloading;
                         p.pct = pct;
                       });
                     });
    shared->set([](UpdateProgress& p) {
      p.phase = UpdatePhase::verifying;
      p.pct = 100;
    });
    // Compared only after the download finishes, so a partial file never passes.
    if (sha256_file(archive) != expected) {
      throw value_error("checksum mismatch \u2014 download rejected, install left untouched");
    }
    // The constructor always fills `release_key`, so the dereference holds. An empty key, as in a
    // development build, skips the signature check.
    const std::string& key = *options.release_key;
    if (!key.empty() &&
        !release_signature_matches(archive, text_member(manifest, "signature"), key)) {
      throw value_error(std::string("release signature does not match") + kLeftUntouched);
    }
    shared->set([](UpdateProgress& p) { p.phase = UpdatePhase::installing; });
    // Entry names are checked before anything is written by extraction. Case folding is probed on
    // the work folder's own volume, since names differing only in case may collide there.
    check_zip_entries(zip_listing_of(archive), volume_ignores_case(work));
    extract(archive, work);
    // Runs after extraction because links only exist once the unzipper has made them.
    check_links_inside(work);
    const auto fresh = find_app_bundle(work);
    if (!fresh) throw value_error("no .app found inside the release zip");
    const std::string& temp = options.temp_dir;
    // The swap plan gets the installed bundle, the new bundle, a log path, the pid to wait for,
    // the temp folder, both versions and the start limit in seconds.
    start_swap(temp, {bundle, *fresh, temp + "/tavro-update.log", options.app_pid, temp, current,
                      manifest_version(manifest), static_cast<int>(options.start_limit.count())});
  } catch (const std::exception& e) {
    // Copied out first because `e` cannot be used inside the lambda after cleanup; the text is
    // what the UI shows.
    const std::string text = e.what();
    // Cleared away before the failure is published, so "done" means nothing is left behind.
    std::error_code ec;
    if (!work.empty()) fs::remove_all(work, ec);
    shared->set([&](UpdateProgress& p) {
      p.phase = UpdatePhase::error;
      p.error = text;
      p.done = true;
    });
    return;
  }
  shared->set([](UpdateProgress& p) {
    p.phase = UpdatePhase::relaunching;
    p.done = true;
  });
  // Leaves time for a poll to read "relaunching" before the process ends. The swap script waits
  // for this exit.
  std::this_thread::sleep_for(options.relaunch_pause);
  options.exit_now();
}

}  // namespace

// The key comes from a build-time macro; without it the updater installs releases unverified.
std::string_view built_in_release_key() {
#ifdef TAVRO_UPDATE_PUBLIC_KEY
  return TAVRO_UPDATE_PUBLIC_KEY;
#else
  return {};
#endif
}

bool release_signature_matches(const std::string& path, const std::string& signature,
                               const std::string& public_key) {
  const std::string raw_key = base64_decode(public_key);
  // Only a decoded length of exactly 32 bytes is tried as a raw Ed25519 key. Any other length
  // leaves the pointer null and is reported as a bad key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      raw_key.size() == 32
          ? EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(raw_key.data()), 32)
          : nullptr,
      EVP_PKEY_free);
  // A bad configured key throws rather than returning false, since it is a build fault, not a bad
  // release.
  if (!key) throw value_error("the release key is not an Ed25519 public key");
  std::string raw_signature;
  // A malformed signature from the manifest only means "does not match", so the decode failure
  // becomes false.
  try {
    raw_signature = base64_decode(signature);
  } catch (const Failure&) {
    return false;
  }
  // Ed25519 signatures are always 64 bytes; any other length cannot verify.
  if (raw_signature.size() != 64) return false;
  const MappedFile file(path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 signs the message itself, in one piece: no digest is named.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    throw os_error("Ed25519 is not available");
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw_signature.data()),
                          raw_signature.size(), file.bytes(), file.size()) == 1;
}

bool volume_ignores_case(const std::string& folder) {
  const std::string probe = folder + "/Case-Probe";
  // O_EXCL makes creation fail if the probe name already exists, so a stale probe raises rather
  // than giving a wrong answer.
  Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw errno_failure(errno, probe);
  fd.close(probe);
  // The probe was created with capital letters. Finding it under the lower-case name means the
  // volume folds case.
  const bool same = ::access((folder + "/case-probe").c_str(), F_OK) == 0;
  ::unlink(probe.c_str());
  return same;
}

// Stops once three numbers are found. Example: "1.10.3-rc4" gives {1, 10, 3}, and "abc" gives {0,
// 0, 0}.
VersionKey semver(std::string_view text) {
  VersionKey key{0, 0, 0};
  size_t found = 0;
  for (size_t i = 0; i < text.size() && found < key.size();) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    uint64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      const auto digit = static_cast<uint64_t>(text[i] - '0');
      const uint64_t max = std::numeric_limits<uint64_t>::max();
      // Saturates instead of wrapping. Once at max, the test stays true and the value stays max
      // for the rest of the run.
      value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    key[found++] = value;
  }
  return key;
}

namespace {

// The manifest's minimum_system_version when it names a version (it holds a digit).
std::optional<std::string> named_minimum(const Json& manifest) {
  const auto it = manifest.find("minimum_system_version");
  if (it == manifest.end()) return std::nullopt;
  // A numeric minimum such as 14 is turned into "14". Any other JSON type becomes "" and is then
  // ignored.
  const std::string text = it->is_string()   ? trim(it->get<std::string>())
                           : it->is_number() ? json_text(*it)
                                             : std::string();
  // A text without digits, such as "any", names no version and is treated as absent.
  if (text.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  return text;
}

// Which of the two processors the manifest's architectures name; texts of other names count
// for neither.
struct NamedArchs {
  bool arm64 = false;
  bool x86_64 = false;
};

NamedArchs named_architectures(const Json& manifest) {
  NamedArchs named;
  const auto it = manifest.find("architectures");
  if (it == manifest.end() || !it->is_array()) return named;
  for (const auto& arch : *it) {
    if (!arch.is_string()) continue;
    // Duplicates and unknown names are harmless; each flag is only ever switched on.
    named.arm64 = named.arm64 || arch == "arm64";
    named.x86_64 = named.x86_64 || arch == "x86_64";
  }
  return named;
}

Runnability minimum_fits(const std::string& release, const std::string& minimum,
                         const MacHost& host) {
  // Example: "Tavro Control 1.2.0 needs macOS 14.0 or later".
  const std::string needs = release + " needs macOS " + minimum + " or later";
  if (!host.system_version) {
    return {false, needs + "; this Mac's macOS version could not be read (" +
                       host.system_version_problem + ")"};
  }
  // Compared as three-number keys: host "13.6.1" gives {13, 6, 1}, which is below {14, 0, 0}, so
  // the release is refused.
  if (semver(*host.system_version) < semver(minimum)) {
    return {false, needs + "; this Mac runs " + *host.system_version};
  }
  return {};
}

Runnability architecture_fits(const std::string& release, NamedArchs named, const MacHost& host) {
  // Only a release naming exactly one processor constrains the Mac. An empty or unknown list is
  // treated like a universal build.
  if (named.arm64 == named.x86_64) return {};  // both, or neither named
  const std::string only =
      release + " is built for " + (named.arm64 ? "Apple silicon" : "Intel Macs") + " only";
  if (!host.arch) {
    return {false, only + "; this Mac's processor could not be told (" + host.arch_problem + ")"};
  }
  if (named.arm64 && *host.arch == MacArch::arm64) return {};
  if (named.x86_64 && *host.arch == MacArch::x86_64) return {};
  // Reached when the release is Intel-only and the Mac is Apple silicon: runnable, with a Rosetta
  // note as the reason.
  if (named.x86_64) {
    return {true, only +
                      "; this Mac runs it with Rosetta 2, which macOS offers to install when "
                      "it is missing"};
  }
  // An Apple-silicon-only release on an Intel Mac cannot run at all.
  return {false, only};
}

}  // namespace

bool release_names_its_macs(const Json& manifest) {
  const NamedArchs archs = named_architectures(manifest);
  return named_minimum(manifest) || archs.arm64 || archs.x86_64;
}

Runnability release_runnability(const Json& manifest, const MacHost& host) {
  const std::string release = "Tavro Control " + manifest_version(manifest);
  // The minimum is checked first and returned only when it refuses. A passing minimum falls
  // through so the processor check, and its possible Rosetta note, still apply.
  if (const auto minimum = named_minimum(manifest)) {
    const Runnability fits = minimum_fits(release, *minimum, host);
    if (!fits.runnable) return fits;
  }
  return architecture_fits(release, named_architectures(manifest), host);
}

std::string manifest_version(const Json& manifest) {
  const auto it = manifest.find("version");
  if (it == manifest.end() || it->is_null()) return {};
  // A numeric version such as 2 becomes its JSON text. Other non-string types are rendered the
  // same way.
  return it->is_string() ? it->get<std::string>() : json_text(*it);
}

void check_release_path(const std::string& storage_path) {
  // Rejects anything with a scheme, so the download always goes to an object in RELEASES_BUCKET.
  // Example: "releases/1.3/app.zip" passes and "../x" fails.
  if (storage_path.find("://") != std::string::npos) {
    throw value_error("latest.json's url must be a path in the releases bucket, not an address: " +
                      storage_path);
  }
  if (starts_with(storage_path, "/")) {
    throw value_error("latest.json's url is an absolute path: " + storage_path +
                      " \u2014 it must name a file in the releases bucket");
  }
  if (has_dot_segment(storage_path)) {
    throw value_error("latest.json's url leaves the releases bucket: " + storage_path);
  }
}

void check_links_inside(const std::string& folder) {
  // Canonicalised so comparisons use resolved paths even when the temp folder is reached through a
  // symlink.
  const fs::path root = fs::canonical(folder);
  // The trailing "/" stops a sibling such as "…/work2" from passing as inside "…/work".
  const std::string inside = root.string() + "/";
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_symlink()) continue;
    const fs::path link = it->path();
    const fs::path target = fs::read_symlink(link);
    std::error_code ec;
    // Followed to its end, through any further links; a dangling part is taken as written.
    const fs::path end = fs::weakly_canonical(link.parent_path() / target, ec);
    const std::string where = end.string();
    if (ec || (where != root.string() && !starts_with(where, inside))) {
      throw value_error("the release zip holds a link that points outside it (" +
                        link.lexically_relative(root).string() + " \u2192 " + target.string() +
                        ")" + kLeftUntouched);
    }
  }
}

std::optional<std::string> find_app_bundle(const std::string& folder) {
  std::vector<fs::path> subfolders;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Links are not followed: the bundle must be inside what was extracted.
    if (entry.is_directory() && !entry.is_symlink()) subfolders.push_back(entry.path());
  }
  for (const auto& sub : subfolders) {
    // Example: a folder holding "docs/" and "Tavro Control.app/" returns the .app even if "docs"
    // was listed first.
    if (sub.filename().string().ends_with(".app")) return sub.string();
  }
  for (const auto& sub : subfolders) {
    if (auto found = find_app_bundle(sub.string())) return found;
  }
  return std::nullopt;
}

std::string sha256_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw errno_failure(errno, path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw os_error("SHA-256 is not available");
  }
  std::vector<char> buffer(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // EINTR retries the read; zero bytes ends the loop at end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw errno_failure(errno, path);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High nibble first, so SHA-256's 32 bytes become 64 hex digits.
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4U];
    out += hex[digest[i] & 0xfU];
  }
  return out;
}

void download_release(const Supabase& sb, const std::string& storage_path, const std::string& file,
                      std::chrono::milliseconds read_limit, uint64_t max_bytes,
                      const std::function<void(uint64_t, uint64_t)>& on_bytes) {
  HttpRequest request;
  request.url = sb.object_url(RELEASES_BUCKET, storage_path);
  request.headers = sb.key_headers();
  request.connect_timeout = read_limit;
  // No overall deadline, because a large archive may take long. Connecting and each wait for data
  // are limited by `read_limit` instead.
  request.timeout = std::chrono::milliseconds(0);
  request.idle_timeout = read_limit;

  // Truncated so a leftover file never lends stale bytes, and created 0600 so only the owner can
  // read it.
  Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) throw errno_failure(errno, file);
  long refused = 0;
  uint64_t total = 0;
  uint64_t received = 0;
  const auto too_large = [max_bytes] {
    return value_error("the release archive is larger than " + byte_size_text(max_bytes) +
                       kLeftUntouched);
  };
  HttpStream stream;
  stream.chunk_size = kDownloadChunk;
  stream.on_head = [&](const HttpResponse& head) {
    // A non-2xx answer is recorded and the body is declined. The status is raised after the stream
    // returns.
    if (head.status < 200 || head.status > 299) {
      refused = head.status;
      return false;
    }
    total = content_length(head);
    // An announced size over the limit is refused before any byte is written.
    if (total > max_bytes) throw too_large();
    return true;
  };
  stream.on_chunk = [&](std::string_view chunk) {
    // Written as a subtraction so it cannot overflow. `received` never exceeds `max_bytes`, so it
    // cannot wrap either. Example: limit 100, received 90, chunk 20 gives 20 > 10, which throws.
    // This also bounds downloads of unknown length.
    if (chunk.size() > max_bytes - received) throw too_large();
    write_all(out.get(), chunk, file);
    received += chunk.size();
    on_bytes(received, total);
  };
  http_stream(request, stream);
  if (refused != 0) {
    throw Failure("HTTPError", "HTTP Error " + std::to_string(refused) +
                                   " while downloading the release archive");
  }
  // Closed explicitly so a write error the kernel reports only at close fails the download.
  out.close(file);
}

Updater::Updater(ClientGetter sb_getter, std::string current_version, UpdaterOptions options)
    : current_(std::move(current_version)), shared_(std::make_shared<Shared>()) {
  // Defaults are filled in before `options` is moved into `Shared`, so the apply thread always
  // sees complete settings.
  bundle_ = options.bundle ? *options.bundle : running_app_bundle();
  if (options.temp_dir.empty()) options.temp_dir = update_folder();
  if (options.app_pid == 0) options.app_pid = ::getpid();
  if (!options.exit_now) {
    // The default flushes stdio buffers, then ends without running destructors or atexit handlers.
    options.exit_now = [] {
      std::fflush(nullptr);
      std::_Exit(0);
    };
  }
  if (!options.release_key) options.release_key = std::string(built_in_release_key());
  shared_->sb_getter = std::move(sb_getter);
  shared_->options = std::move(options);
}

Updater::~Updater() = default;

bool Updater::is_bundled() const {
  return bundle_.packaged;
}

std::optional<std::string> Updater::app_bundle_path() const {
  return bundle_.packaged ? bundle_.path : std::nullopt;
}

UpdateCheck Updater::check() {
  const auto refused = [](std::string error) { return UpdateCheck{std::move(error)}; };
  // The client is fetched afresh at each check; without one, the check is refused rather than
  // thrown.
  const auto sb = shared_->sb_getter ? shared_->sb_getter() : nullptr;
  if (!sb) return refused("tavro.env isn't configured \u2014 can't reach releases.");
  std::string bytes;
  try {
    bytes = sb->download_object(RELEASES_BUCKET, LATEST_PATH);
  } catch (const SupabaseError& e) {
    return refused(e.what());
  }
  // UTF-8 is checked before JSON parsing, so the refusal can name the offending byte's position.
  if (const auto at = invalid_utf8_at(bytes)) {
    return refused("bad latest.json: not UTF-8 (invalid byte at position " + std::to_string(*at) +
                   ")");
  }
  Json manifest;
  try {
    manifest = Json::parse(bytes);
  } catch (const Json::parse_error& e) {
    return refused(std::string("bad latest.json: ") + e.what());
  }
  // This case throws where the others return a refusal. In both, the manifest kept from an earlier
  // check is left as it was.
  if (!manifest.is_object()) {
    throw type_error(std::string("latest.json must hold a JSON object, not ") +
                     manifest.type_name());
  }
  // The Mac is asked only about a release that names conditions on it.
  const Runnability fits =
      release_runnability(manifest, release_names_its_macs(manifest) ? read_mac_host() : MacHost{});
  {
    // Manifest and verdict are stored together under the lock, so `start_apply` always sees a
    // matching pair.
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->latest = manifest;
    shared_->latest_fits = fits;
  }
  UpdateCheck found;
  found.version = manifest_version(manifest);
  // Example: "1.10.0" against a running "1.2.0" is {1, 10, 0} > {1, 2, 0}, so it is available. An
  // empty version is never offered.
  found.available = !found.version.empty() && semver(found.version) > semver(current_);
  if (const auto notes = manifest.find("notes"); notes != manifest.end()) found.notes = *notes;
  found.current = current_;
  found.bundled = is_bundled();
  found.verified = !shared_->options.release_key->empty();
  found.runnable = fits.runnable;
  if (!fits.reason.empty()) found.why = fits.reason + ".";
  return found;
}

Outcome Updater::start_apply() {
  // Held for the whole call, so two concurrent calls cannot both pass the in-progress test and
  // start two threads.
  std::lock_guard<std::mutex> guard(shared_->lock);
  UpdateProgress& progress = shared_->progress;
  if (in_progress(progress.phase)) return Outcome::refused("an update is already in progress");
  if (!bundle_.packaged) {
    return Outcome::refused("Updates only apply to the packaged app (you're running from source).");
  }
  const auto bundle = app_bundle_path();
  if (!bundle) return Outcome::refused("couldn't locate the running .app bundle");
  if (const auto problem = bundle_placement_problem(*bundle)) {
    return Outcome::refused("Tavro Control can't replace itself: " + *problem +
                            ". Move \"Tavro Control.app\" into Applications, open it from there "
                            "and install the update again.");
  }
  if (shared_->latest.is_null()) return Outcome::refused("check for updates first");
  const std::string offered = manifest_version(shared_->latest);
  // Checked again here, so a manifest that was not newer at check time still cannot be applied.
  if (semver(offered) <= semver(current_)) {
    return Outcome::refused("this release (" + offered +
                            ") is not newer than the running version (" + current_ + ")");
  }
  // As the check found it: the Mac does not change between the check and the apply.
  const Runnability& fits = shared_->latest_fits;
  if (!fits.runnable) return Outcome::refused(fits.reason + " \u2014 nothing was downloaded.");
  // Set before the thread starts, so a poll right after this returns already shows downloading.
  progress = {UpdatePhase::downloading, 0, std::nullopt, false};
  try {
    std::thread(apply, shared_, *bundle, shared_->latest, current_).detach();
  } catch (const std::system_error& e) {
    // Only the thread constructor can throw here. The phase is then marked as a finished error
    // before the exception propagates.
    progress = {UpdatePhase::error, 0, std::string(e.what()), true};
    throw;
  }
  return Outcome::done();
}

UpdateProgress Updater::progress() const {
  std::lock_guard<std::mutex> guard(shared_->lock);
  return shared_->progress;
}

std::optional<RolledBack> Updater::take_rolled_back() {
  if (!bundle_.packaged) return std::nullopt;
  // The rolled-back record lives in the same temp folder the swap script writes to.
  const std::string path = join_path(shared_->options.temp_dir, ROLLED_BACK_FILE);
  std::optional<std::string> text;
  {
    std::lock_guard<std::mutex> guard(rolled_back_lock_);
    text = read_file(path);
    // Read once. A record of another version goes too: it is stale, this one came later.
    if (text) ::unlink(path.c_str());
  }
  if (!text) return std::nullopt;
  auto record = rolled_back_record(*text);
  // Given only to the version that was put back. A record naming another version was still deleted
  // above.
  if (!record || record->from != current_) return std::nullopt;
  return record;
}

}  // namespace tavro
