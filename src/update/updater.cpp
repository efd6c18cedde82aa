#include "update/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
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
#include <set>
#include <thread>
#include <vector>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/result.hpp"
#include "base/shell.hpp"
#include "base/text.hpp"
#include "platform/desktop.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace tavro {

namespace {

constexpr size_t kDownloadChunk = 65536;
constexpr size_t kHashChunk = 1048576;
constexpr const char* kLeftUntouched = " — refused, install left untouched";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool has_dot_segment(std::string_view path) {
  const auto parts = segments(path);
  return std::any_of(parts.begin(), parts.end(),
                     [](std::string_view s) { return s == ".." || s == "."; });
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
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw errno_failure(errno, path);
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw errno_failure(errno, path);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

uint64_t content_length(const HttpResponse& head) {
  const std::string text = trim(head.header("content-length").value_or(""));
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// --- zip central directory -------------------------------------------------------------------

uint64_t le(const std::string& b, size_t at, size_t width) {
  if (at + width > b.size()) throw value_error("the release zip is damaged (a record runs short)");
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i)
    v |= uint64_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

std::string read_at(std::ifstream& in, uint64_t offset, uint64_t size) {
  std::string out(size, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(size));
  if (static_cast<uint64_t>(in.gcount()) != size) {
    throw value_error("the release zip is damaged (it ends early)");
  }
  return out;
}

struct CentralDirectory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
};

CentralDirectory locate_central_directory(std::ifstream& in, uint64_t file_size) {
  constexpr uint32_t kEnd = 0x06054b50;
  constexpr uint32_t kZip64Locator = 0x07064b50;
  constexpr uint32_t kZip64End = 0x06064b50;
  const uint64_t tail_size = std::min<uint64_t>(file_size, 22 + 65535);
  const uint64_t tail_at = file_size - tail_size;
  const std::string tail = read_at(in, tail_at, tail_size);
  for (size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
    if (le(tail, i, 4) != kEnd) continue;
    CentralDirectory cd{le(tail, i + 16, 4), le(tail, i + 12, 4), le(tail, i + 10, 2)};
    const bool wide = cd.offset == 0xffffffff || cd.size == 0xffffffff || cd.entries == 0xffff;
    if (wide && i >= 20 && le(tail, i - 20, 4) == kZip64Locator) {
      const std::string end64 = read_at(in, le(tail, i - 20 + 8, 8), 56);
      if (le(end64, 0, 4) != kZip64End) throw value_error("the release zip is damaged (zip64)");
      cd = {le(end64, 48, 8), le(end64, 40, 8), le(end64, 32, 8)};
    }
    if (cd.offset + cd.size > file_size) throw value_error("the release zip is damaged");
    return cd;
  }
  throw value_error("the download is not a zip archive");
}

struct ZipName {
  std::string name;
  bool symlink = false;
};

std::vector<ZipName> zip_names(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw errno_failure(errno, path);
  const auto file_size = static_cast<uint64_t>(in.tellg());
  const CentralDirectory cd = locate_central_directory(in, file_size);
  const std::string dir = read_at(in, cd.offset, cd.size);
  std::vector<ZipName> names;
  constexpr uint32_t kEntry = 0x02014b50;
  constexpr uint64_t kUnix = 3;
  constexpr uint64_t kTypeMask = 0170000;
  constexpr uint64_t kLinkType = 0120000;
  for (size_t at = 0; at < dir.size() && names.size() < cd.entries;) {
    if (le(dir, at, 4) != kEntry) throw value_error("the release zip is damaged (directory)");
    const uint64_t made_by = le(dir, at + 4, 2) >> 8;
    const uint64_t mode = le(dir, at + 38, 4) >> 16;
    const size_t name_len = le(dir, at + 28, 2);
    const size_t extra_len = le(dir, at + 30, 2);
    const size_t comment_len = le(dir, at + 32, 2);
    if (at + 46 + name_len > dir.size()) throw value_error("the release zip is damaged (name)");
    names.push_back(
        {dir.substr(at + 46, name_len), made_by == kUnix && (mode & kTypeMask) == kLinkType});
    at += 46 + name_len + extra_len + comment_len;
  }
  return names;
}

// --- the apply thread --------------------------------------------------------------------------

struct Progress {
  std::string phase = "idle";
  int pct = 0;
  std::optional<std::string> error;
  bool done = false;
};

bool in_progress(const std::string& phase) {
  return phase == "downloading" || phase == "verifying" || phase == "installing" ||
         phase == "relaunching";
}

// A member of the manifest as text; absent, null or not a text counts as empty.
std::string text_member(const Json& manifest, const char* name) {
  const auto it = manifest.find(name);
  return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string make_work_folder(const std::string& temp_dir) {
  std::string pattern = temp_dir + "/tavro-update-XXXXXX";
  // mkdtemp makes the folder readable by its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) throw errno_failure(errno, pattern);
  return pattern;
}

std::string status_text(int status) {
  return status < 0 ? "was ended by signal " + std::to_string(-status)
                    : "exited with status " + std::to_string(status);
}

// Runs the platform's unzipper with no time limit (a large bundle takes what it takes); its
// output goes to our standard output.
void extract(const std::string& archive, const std::string& folder) {
  SpawnOptions options;
  options.argv = extract_zip_command(archive, folder);
  options.output = OutputMode::merged;
  auto process = Process::spawn(options);
  read_lines(*process, [](std::string&& line) { print_line(line); });
  const int status = process->wait();
  if (status != 0) {
    throw os_error("extracting the release zip failed: " + options.argv[0] + " " +
                   status_text(status));
  }
}

void start_swap(const std::string& temp_dir, const SwapPlan& plan) {
  const std::string script = temp_dir + "/tavro-update-" + std::to_string(::getpid()) + ".sh";
  write_file_atomic(script, swap_script(plan));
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
  ClientGetter sb_getter;
  UpdaterOptions options;
  mutable std::mutex lock;  // guards `latest` and `progress`
  Json latest;
  Progress progress;

  void set(const std::function<void(Progress&)>& change) {
    std::lock_guard<std::mutex> guard(lock);
    change(progress);
  }
};

namespace {

void apply(const std::shared_ptr<Updater::Shared>& shared, const std::string& bundle,
           const Json& manifest) {
  const UpdaterOptions& options = shared->options;
  std::string work;
  try {
    work = make_work_folder(options.temp_dir);
    const auto sb = shared->sb_getter ? shared->sb_getter() : nullptr;
    if (!sb) throw value_error("tavro.env isn't configured");
    const std::string url = trim(text_member(manifest, "url"));
    const std::string expected = ascii_lower(trim(text_member(manifest, "sha256")));
    if (url.empty() || expected.empty()) throw value_error("latest.json is missing url or sha256");
    check_release_path(url);

    const std::string archive = work + "/release.zip";
    download_release(*sb, url, archive, options.read_limit, [&](uint64_t received, uint64_t total) {
      if (total == 0) return;
      const int pct = static_cast<int>(std::min<uint64_t>(100, received * 100 / total));
      shared->set([&](Progress& p) {
        p.phase = "downloading";
        p.pct = pct;
      });
    });
    shared->set([](Progress& p) {
      p.phase = "verifying";
      p.pct = 100;
    });
    if (sha256_file(archive) != expected) {
      throw value_error("checksum mismatch \u2014 download rejected, install left untouched");
    }
    shared->set([](Progress& p) { p.phase = "installing"; });
    check_archive_entries(archive);
    extract(archive, work);
    check_links_inside(work);
    const auto fresh = find_app_bundle(work);
    if (!fresh) throw value_error("no .app found inside the release zip");
    const std::string& temp = options.temp_dir;
    start_swap(temp, {bundle, *fresh, temp + "/tavro-update.log", options.app_pid});
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // Cleared away before the failure is published, so "done" means nothing is left behind.
    std::error_code ec;
    if (!work.empty()) fs::remove_all(work, ec);
    shared->set([&](Progress& p) {
      p.phase = "error";
      p.error = text;
      p.done = true;
    });
    return;
  }
  shared->set([](Progress& p) {
    p.phase = "relaunching";
    p.done = true;
  });
  std::this_thread::sleep_for(options.relaunch_pause);
  options.exit_now();
}

}  // namespace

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
      value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    key[found++] = value;
  }
  return key;
}

std::string manifest_version(const Json& manifest) {
  const auto it = manifest.find("version");
  if (it == manifest.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : json_text(*it);
}

void check_release_path(const std::string& storage_path) {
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

void check_archive_entries(const std::string& zip_path) {
  const auto names = zip_names(zip_path);
  std::set<std::string> links;
  for (const auto& entry : names) {
    if (starts_with(entry.name, "/")) {
      throw value_error("the release zip holds an absolute path (" + entry.name + ")" +
                        kLeftUntouched);
    }
    const auto parts = segments(entry.name);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
      throw value_error("the release zip holds a path that leaves its folder (" + entry.name + ")" +
                        kLeftUntouched);
    }
    if (entry.symlink) {
      std::string name = entry.name;
      while (name.ends_with("/")) name.pop_back();
      links.insert(name);
    }
  }
  for (const auto& entry : names) {
    for (size_t slash = entry.name.find('/'); slash != std::string::npos;
         slash = entry.name.find('/', slash + 1)) {
      if (slash + 1 < entry.name.size() && links.count(entry.name.substr(0, slash)) != 0) {
        throw value_error("the release zip writes through a link of its own (" + entry.name + ")" +
                          kLeftUntouched);
      }
    }
  }
}

void check_links_inside(const std::string& folder) {
  const fs::path root = fs::canonical(folder);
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
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4U];
    out += hex[digest[i] & 0xfU];
  }
  return out;
}

std::string swap_script(const SwapPlan& plan) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "set -u\n";
  s += "exec >>" + shell_quote(plan.log) + " 2>&1\n";
  s += "APP=" + shell_quote(plan.app) + "\n";
  s += "NEW=" + shell_quote(plan.fresh) + "\n";
  s += "PID=" + std::to_string(plan.pid) + "\n";
  s += "echo \"$(date) update swap starting\"\n";
  // The app is given about 12 seconds to exit; a straggler does not stop the update.
  s += "tries=0\n";
  s += "while [ \"$tries\" -lt 60 ]; do\n";
  s += "  kill -0 \"$PID\" 2>/dev/null || break\n";
  s += "  sleep 0.2\n";
  s += "  tries=$((tries + 1))\n";
  s += "done\n";
  s += "BACKUP=\"$APP.bak.$$\"\n";
  s += "if ! mv \"$APP\" \"$BACKUP\"; then\n";
  s += "  echo \"backup move failed\"\n";
  s += "  open \"$APP\"\n";
  s += "  exit 1\n";
  s += "fi\n";
  s += "if ditto \"$NEW\" \"$APP\"; then\n";
  s += "  xattr -dr com.apple.quarantine \"$APP\" 2>/dev/null || true\n";
  s += "  rm -rf \"$BACKUP\"\n";
  s += "  echo \"swap ok, relaunching\"\n";
  s += "  open \"$APP\"\n";
  s += "  exit 0\n";
  s += "fi\n";
  // The backup is only deleted after a complete copy; a failed one is undone.
  s += "echo \"install failed \u2014 rolling back to previous version\"\n";
  s += "rm -rf \"$APP\"\n";
  s += "mv \"$BACKUP\" \"$APP\"\n";
  s += "open \"$APP\"\n";
  s += "exit 1\n";
  return s;
}

void download_release(const Supabase& sb, const std::string& storage_path, const std::string& file,
                      std::chrono::milliseconds read_limit,
                      const std::function<void(uint64_t, uint64_t)>& on_bytes) {
  HttpRequest request;
  request.url = sb.object_url(RELEASES_BUCKET, storage_path);
  request.headers = sb.key_headers();
  request.connect_timeout = read_limit;
  request.timeout = std::chrono::milliseconds(0);
  request.idle_timeout = read_limit;

  Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) throw errno_failure(errno, file);
  long refused = 0;
  uint64_t total = 0;
  uint64_t received = 0;
  HttpStream stream;
  stream.chunk_size = kDownloadChunk;
  stream.on_head = [&](const HttpResponse& head) {
    if (head.status < 200 || head.status > 299) {
      refused = head.status;
      return false;
    }
    total = content_length(head);
    return true;
  };
  stream.on_chunk = [&](std::string_view chunk) {
    write_all(out.get(), chunk, file);
    received += chunk.size();
    on_bytes(received, total);
  };
  http_stream(request, stream);
  if (refused != 0) {
    throw Failure("HTTPError", "HTTP Error " + std::to_string(refused) +
                                   " while downloading the release archive");
  }
  out.close(file);
}

Updater::Updater(ClientGetter sb_getter, std::string current_version, UpdaterOptions options)
    : current_(std::move(current_version)), shared_(std::make_shared<Shared>()) {
  bundle_ = options.bundle ? *options.bundle : running_app_bundle();
  if (options.temp_dir.empty()) options.temp_dir = fs::temp_directory_path().string();
  if (options.app_pid == 0) options.app_pid = ::getpid();
  if (!options.exit_now) {
    options.exit_now = [] {
      std::fflush(nullptr);
      std::_Exit(0);
    };
  }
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

Json Updater::check() {
  const auto sb = shared_->sb_getter ? shared_->sb_getter() : nullptr;
  if (!sb) return error_result("tavro.env isn't configured \u2014 can't reach releases.");
  std::string bytes;
  try {
    bytes = sb->download_object(RELEASES_BUCKET, LATEST_PATH);
  } catch (const SupabaseError& e) {
    return error_result(e.what());
  }
  if (const auto at = invalid_utf8_at(bytes)) {
    return error_result("bad latest.json: not UTF-8 (invalid byte at position " +
                        std::to_string(*at) + ")");
  }
  Json manifest;
  try {
    manifest = Json::parse(bytes);
  } catch (const Json::parse_error& e) {
    return error_result(std::string("bad latest.json: ") + e.what());
  }
  if (!manifest.is_object()) {
    throw type_error(std::string("latest.json must hold a JSON object, not ") +
                     manifest.type_name());
  }
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->latest = manifest;
  }
  const std::string version = manifest_version(manifest);
  Json r = ok_result();
  r["available"] = !version.empty() && semver(version) > semver(current_);
  r["version"] = version;
  r["notes"] = manifest.contains("notes") ? manifest["notes"] : Json("");
  r["current"] = current_;
  r["bundled"] = is_bundled();
  return r;
}

Json Updater::start_apply() {
  std::lock_guard<std::mutex> guard(shared_->lock);
  Progress& progress = shared_->progress;
  if (in_progress(progress.phase)) return error_result("an update is already in progress");
  if (!bundle_.packaged) {
    return error_result("Updates only apply to the packaged app (you're running from source).");
  }
  const auto bundle = app_bundle_path();
  if (!bundle) return error_result("couldn't locate the running .app bundle");
  if (const auto problem = bundle_placement_problem(*bundle)) {
    return error_result("Tavro Control can't replace itself: " + *problem +
                        ". Move \"Tavro Control.app\" into Applications, open it from there and "
                        "install the update again.");
  }
  if (shared_->latest.is_null()) return error_result("check for updates first");
  progress = {"downloading", 0, std::nullopt, false};
  try {
    std::thread(apply, shared_, *bundle, shared_->latest).detach();
  } catch (const std::system_error& e) {
    progress = {"error", 0, std::string(e.what()), true};
    throw;
  }
  Json r = ok_result();
  r["started"] = true;
  return r;
}

Json Updater::progress() const {
  std::lock_guard<std::mutex> guard(shared_->lock);
  const Progress& p = shared_->progress;
  Json r = Json::object();
  r["phase"] = p.phase;
  r["pct"] = p.pct;
  r["error"] = p.error ? Json(*p.error) : Json(nullptr);
  r["done"] = p.done;
  return r;
}

}  // namespace tavro
