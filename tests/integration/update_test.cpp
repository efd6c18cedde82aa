// The updater against the backend stand-in, with releases made by scripts/package-mac from a
// fake bundle folder (the releases users get) or, for archives no release tool would make, by the
// stand-in from a small fake bundle: the check, the streamed download and its progress, the
// checksum, archives that hide or misplace the bundle or try to leave their folder, and the swap
// script it writes (its own runs: swap_script_test.cpp).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "base/base64.hpp"
#include "base/errors.hpp"
#include "bridge/operations.hpp"
#include "core/api.hpp"
#include "platform/process.hpp"
#include "support/app_bundles.hpp"
#include "support/backend_standin.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "update/launch_marks.hpp"
#include "update/swap_script.hpp"
#include "update/updater.hpp"

namespace tavro {

// The page's answers for what the updater returns, as the update operations make them
// (bridge/ops/update.cpp).
Json update_check_json(const UpdateCheck& check);
Json update_start_json(const Outcome& started);
Json update_progress_json(const UpdateProgress& progress);

namespace {

namespace fs = std::filesystem;
using testing::BackendStandIn;
using testing::contains;
using testing::entries_starting;
using testing::eventually;
using testing::Launch;
using testing::make_bundle;
using testing::ScopedEnv;
using testing::seconds_now;
using testing::SIM_BIN;
using testing::slurp;
using testing::StandInApp;
using testing::TempDir;
using testing::write_text;

const std::string kReleasePath = "/storage/v1/object/tavro-control-releases/";

// An Ed25519 key pair made for one test, as `openssl genpkey -algorithm ed25519` makes one: the
// private half as PEM for scripts/package-mac, the public half as the updater takes it.
struct ReleaseKey {
  std::string pem_file;
  std::string public_key;  // Base64 of the raw 32 bytes

  explicit ReleaseKey(const std::string& folder) : pem_file(folder + "/release-key.pem") {
    fs::create_directories(folder);
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
      throw std::runtime_error("no Ed25519 key could be made");
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(made, EVP_PKEY_free);
    unsigned char raw[32];
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key.get(), raw, &size);
    public_key = base64_encode(std::string_view(reinterpret_cast<const char*>(raw), size));
    std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(pem_file.c_str(), "w"),
                                                      std::fclose);
    if (!out ||
        PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      throw std::runtime_error("the key could not be written to " + pem_file);
    }
  }
};

class Update : public ::testing::Test {
 protected:
  ScopedEnv path{"PATH", SIM_BIN + ":" + std::getenv("PATH")};
  BackendStandIn standin;
  TempDir tmp;      // the updater's temporary folder: work folders, swap script, its log
  TempDir install;  // where the running bundle is installed
  std::string app = install / "Tavro Control.app";
  StandInApp running;
  // The apps that the swap script opens leave their marks where the updater has it look.
  ScopedEnv marks_here{"TMPDIR", tmp.path()};
  // The backend client the updater asks for, replaced while it works as Api replaces its own.
  // (A mutex, not std::atomic<std::shared_ptr>, which Apple's libc++ does not have.)
  struct ClientSlot {
    std::mutex mutex;
    std::shared_ptr<const Supabase> current;
    std::shared_ptr<const Supabase> load() {
      std::lock_guard<std::mutex> lock(mutex);
      return current;
    }
    void store(std::shared_ptr<const Supabase> next) {
      std::lock_guard<std::mutex> lock(mutex);
      current = std::move(next);
    }
  } client{{}, std::make_shared<const Supabase>(standin.url(), standin.key())};
  std::atomic<int> exits{0};
  std::unique_ptr<Updater> updater;

  void SetUp() override {
    make_bundle(app, "1.0.1");
    make_updater();
  }

  void make_updater(std::optional<AppBundle> bundle = std::nullopt,
                    const std::function<void(UpdaterOptions&)>& adjust = {}) {
    UpdaterOptions o;
    o.bundle = bundle.value_or(AppBundle{true, app});
    o.temp_dir = tmp.path();
    o.app_pid = running.pid();
    o.exit_now = [this] { ++exits; };
    o.relaunch_pause = std::chrono::milliseconds(50);
    o.start_limit = std::chrono::seconds(2);
    if (adjust) adjust(o);
    updater = std::make_unique<Updater>([this] { return client.load(); }, "1.0.1", o);
  }

  // The updater's answers as the operations give them to the page.
  Json check() { return update_check_json(updater->check()); }
  Json start_apply() { return update_start_json(updater->start_apply()); }
  Json progress() const { return update_progress_json(updater->progress()); }

  void put_manifest(const Json& manifest) {
    standin.put_object(RELEASES_BUCKET, LATEST_PATH, json_text(manifest), "application/json");
  }

  // A release as scripts/package-mac makes it from a bundle folder, stored in the releases bucket
  // with the manifest the script wrote; the manifest is returned.
  Json publish_packaged(const std::string& version, const std::string& notes,
                        const ReleaseKey* key = nullptr, Launch launch = Launch::starts) {
    TempDir build;
    const std::string bundle = build / "Tavro Control.app";
    make_bundle(bundle, version, "packaged", launch);
    // A link inside the bundle, as frameworks carry them: it must travel as a link.
    write_text(bundle + "/Contents/Resources/ui/index.html", "<!doctype html>");
    fs::create_directory_symlink("ui", bundle + "/Contents/Resources/current");
    std::vector<std::string> argv = {TAVRO_PACKAGE_MAC, "--from-bundle", bundle, "--out",
                                     build / "out",     "--notes",       notes};
    if (key != nullptr) {
      argv.insert(argv.end(), {"--signing-key", key->pem_file});
    } else {
      argv.emplace_back("--unsigned");
    }
    const auto made = run_command(argv, std::chrono::seconds(60));
    EXPECT_EQ(made.status, 0) << made.output;
    const Json manifest = Json::parse(slurp(build / "out/latest.json"));
    const std::string archive = manifest["url"];
    standin.put_object(RELEASES_BUCKET, quote_object_name(archive),
                       slurp(build / ("out/" + archive)), "application/zip");
    standin.put_object(RELEASES_BUCKET, LATEST_PATH, slurp(build / "out/latest.json"),
                       "application/json");
    return manifest;
  }

  // A release that is any bytes at all, for what happens before the archive is opened.
  void publish_bytes(const std::string& bytes, const std::string& name = "raw.zip") {
    standin.put_object(RELEASES_BUCKET, name, bytes, "application/zip");
    TempDir scratch;
    write_text(scratch / "f", bytes);
    put_manifest({{"version", "1.2.0"}, {"url", name}, {"sha256", sha256_file(scratch / "f")}});
  }

  Json checked_apply() {
    const Json checked = check();
    EXPECT_TRUE(checked["ok"].get<bool>()) << checked;
    return start_apply();
  }

  Json wait_done() {
    EXPECT_TRUE(
        eventually([&] { return progress()["done"].get<bool>(); }, std::chrono::seconds(30)))
        << progress();
    return progress();
  }

  std::string log() const { return slurp(tmp / "tavro-update.log"); }
  std::string installed_plist() const { return slurp(app + "/Contents/Info.plist"); }
  std::vector<std::string> work_folders() const {
    return entries_starting(tmp.path(), "tavro-update-", true);
  }
  std::vector<std::string> archive_requests() {
    std::vector<std::string> paths;
    for (const auto& r : standin.requests()) {
      const std::string p = r["path"];
      if (p.rfind(kReleasePath, 0) == 0 && !contains(p, LATEST_PATH)) paths.push_back(p);
    }
    return paths;
  }

  // A failed apply: the error, the installed bundle as it was, the work folder gone, no exit.
  void expect_failed_safely(const Json& progress, const std::string& error_piece) {
    EXPECT_EQ(progress["phase"], "error");
    EXPECT_TRUE(progress["done"].get<bool>());
    EXPECT_TRUE(contains(progress["error"].get<std::string>(), error_piece)) << progress;
    EXPECT_TRUE(contains(installed_plist(), "<string>1.0.1</string>"));
    EXPECT_EQ(entries_starting(install.path(), "Tavro Control.app"),
              std::vector<std::string>{"Tavro Control.app"});
    EXPECT_EQ(work_folders(), std::vector<std::string>{});
    EXPECT_EQ(exits, 0);
  }
};

TEST_F(Update, CheckReportsTheManifestAgainstTheRunningVersion) {
  const struct {
    Json manifest;
    Json version;
    bool available;
    Json notes;
  } cases[] = {
      {{{"version", "1.0.2"}, {"notes", "• faster"}}, "1.0.2", true, "• faster"},
      {{{"version", "1.1"}}, "1.1", true, ""},
      {{{"version", "v2"}}, "v2", true, ""},
      {{{"version", 2}}, "2", true, ""},
      {{{"version", "1.0.1"}}, "1.0.1", false, ""},
      {{{"version", "1.0.1.9"}}, "1.0.1.9", false, ""},
      {{{"version", "1.0.0"}}, "1.0.0", false, ""},
      {{{"notes", {{"kept", "as it is"}}}}, "", false, {{"kept", "as it is"}}},
  };
  for (const auto& c : cases) {
    put_manifest(c.manifest);
    EXPECT_EQ(check(), (Json{{"ok", true},
                             {"available", c.available},
                             {"version", c.version},
                             {"notes", c.notes},
                             {"current", "1.0.1"},
                             {"bundled", true},
                             {"verified", false},
                             {"runnable", true},
                             {"why", nullptr}}))
        << c.manifest;
  }
  make_updater(AppBundle{});
  EXPECT_FALSE(check()["bundled"].get<bool>());
}

TEST_F(Update, CheckErrorsLeaveTheLastManifestAlone) {
  const auto check_error = [&] { return check()["error"].get<std::string>(); };

  client.store(nullptr);
  EXPECT_EQ(check_error(), "tavro.env isn't configured \u2014 can't reach releases.");
  client.store(std::make_shared<const Supabase>(standin.url(), standin.key()));

  // The stand-in answers a missing object as the storage service does, with a 400.
  EXPECT_EQ(check_error(), "HTTP 400 downloading latest.json");

  standin.put_object(RELEASES_BUCKET, LATEST_PATH, "{\"version\": \"1.\xff\"}", "text/plain");
  EXPECT_EQ(check_error(), "bad latest.json: not UTF-8 (invalid byte at position 15)");
  standin.put_object(RELEASES_BUCKET, LATEST_PATH, "{\"version\": ", "text/plain");
  EXPECT_TRUE(contains(check_error(), "bad latest.json: ")) << check_error();
  EXPECT_TRUE(contains(check_error(), "parse error")) << check_error();

  // JSON, but not an object: a failure of its own kind, and no manifest to apply.
  put_manifest(Json::array({1, 2}));
  try {
    check();
    ADD_FAILURE() << "a list was taken for a manifest";
  } catch (const Failure& e) {
    EXPECT_EQ(e.kind(), "TypeError");
  }
  EXPECT_EQ(start_apply(), (Json{{"ok", false}, {"error", "check for updates first"}}));
  put_manifest({{"version", "1.2.0"}, {"notes", "x"}});
  check();
  put_manifest("just a text");
  EXPECT_THROW(check(), Failure);
  // The manifest read before the bad one is still the one an apply would use: it lacks a url.
  EXPECT_EQ(start_apply()["started"], true);
  expect_failed_safely(wait_done(), "latest.json is missing url or sha256");
}

TEST_F(Update, StartRefusesInThisOrder) {
  // A development run is refused before anything else, even before a check.
  make_updater(AppBundle{});
  EXPECT_EQ(start_apply()["error"],
            "Updates only apply to the packaged app (you're running from source).");
  make_updater(AppBundle{true, std::nullopt});
  EXPECT_EQ(start_apply()["error"], "couldn't locate the running .app bundle");
  // Opened straight from Downloads: macOS runs a random read-only copy, which must not be swapped.
  make_updater(
      AppBundle{true, "/private/var/folders/q1/T/AppTranslocation/6B1E/d/Tavro Control.app"});
  EXPECT_EQ(
      start_apply()["error"],
      "Tavro Control can't replace itself: it runs from a temporary read-only copy that macOS "
      "made of the download. Move \"Tavro Control.app\" into Applications, open it from there "
      "and install the update again.");
  make_updater();
  EXPECT_EQ(start_apply()["error"], "check for updates first");
  EXPECT_EQ(progress(), (Json{{"phase", "idle"}, {"pct", 0}, {"error", nullptr}, {"done", false}}));
}

TEST_F(Update, AppliesAVerifiedReleaseAndSwapsOnceTheAppHasGone) {
  Json manifest = publish_packaged("1.2.0", "faster");
  EXPECT_EQ(check()["notes"], "faster");
  std::string upper = manifest["sha256"];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  manifest["sha256"] = upper + "\n";  // capitals and a line break still match
  manifest["url"] = "  " + manifest["url"].get<std::string>() + "\n";
  put_manifest(manifest);
  standin.clear_requests();

  EXPECT_EQ(checked_apply(), (Json{{"ok", true}, {"started", true}}));
  EXPECT_EQ(wait_done(),
            (Json{{"phase", "relaunching"}, {"pct", 100}, {"error", nullptr}, {"done", true}}));
  EXPECT_TRUE(eventually([&] { return exits == 1; }));

  // The archive came from its authenticated object URL, blanks quoted, with the key.
  const Json wire = standin.requests();
  ASSERT_EQ(wire.size(), 2U) << wire;
  EXPECT_EQ(wire[1]["path"], kReleasePath + "releases/Tavro%20Control%201.2.0.zip");
  EXPECT_EQ(wire[1]["headers"]["apikey"], standin.key());
  EXPECT_EQ(wire[1]["headers"]["authorization"], "Bearer " + standin.key());

  const std::string script = tmp / ("tavro-update-" + std::to_string(::getpid()) + ".sh");
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);

  // The script waits while the app still runs, then swaps and starts the new bundle.
  ASSERT_TRUE(eventually([&] { return contains(log(), "update swap starting"); })) << log();
  EXPECT_TRUE(contains(installed_plist(), "<string>1.0.1</string>"));
  running.quit();
  ASSERT_TRUE(eventually([&] { return contains(log(), "Tavro Control 1.2.0 (packaged)"); }))
      << log();
  EXPECT_TRUE(contains(log(), "swap ok, relaunching"));
  EXPECT_TRUE(contains(installed_plist(), "<string>1.2.0</string>"));
  EXPECT_TRUE(fs::is_symlink(app + "/Contents/Resources/current"));
  // Its window came up, so the backup is gone.
  ASSERT_TRUE(eventually([&] { return contains(log(), SWAP_NEW_STARTED); })) << log();
  EXPECT_EQ(entries_starting(install.path(), "Tavro Control.app"),
            std::vector<std::string>{"Tavro Control.app"});
  EXPECT_EQ(updater->take_rolled_back(), std::nullopt);
  // The work folder stays: the swap copied out of it.
  EXPECT_EQ(work_folders().size(), 1U);
}

// A new version that quits before its window is up is undone, and the version put back is told
// once, at its next start.
TEST_F(Update, ANewVersionThatDoesNotStartIsUndone) {
  publish_packaged("1.2.0", "n", nullptr, Launch::quits);
  EXPECT_EQ(checked_apply()["started"], true);
  EXPECT_EQ(wait_done()["phase"], "relaunching");
  running.quit();
  ASSERT_TRUE(eventually([&] { return contains(log(), "Tavro Control 1.0.1 (installed)"); }))
      << log();
  EXPECT_TRUE(contains(log(), SWAP_NEW_EXITED));
  EXPECT_TRUE(contains(installed_plist(), "<string>1.0.1</string>"));
  EXPECT_EQ(entries_starting(install.path(), "Tavro Control.app"),
            std::vector<std::string>{"Tavro Control.app"});

  make_updater();  // the version put back, started again
  const auto told = updater->take_rolled_back();
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->from, "1.0.1");
  EXPECT_EQ(told->to, "1.2.0");
  EXPECT_EQ(updater->take_rolled_back(), std::nullopt);
}

TEST_F(Update, InstallsOnlyWhatTheReleaseKeySigned) {
  TempDir keys;
  const ReleaseKey ours(keys / "ours");
  const ReleaseKey theirs(keys / "theirs");
  make_updater(std::nullopt, [&](UpdaterOptions& o) { o.release_key = ours.public_key; });

  const struct {
    const char* what;
    const ReleaseKey* signer;
    std::optional<std::string> signature;  // replaces the one the packager wrote
  } refused[] = {
      {"signed with another key", &theirs, std::nullopt},
      {"not signed", nullptr, std::nullopt},
      {"a signature that is no Base64 of 64 bytes", &ours, "bm90IGEgc2lnbmF0dXJl"},
      {"our signature of other bytes", &ours, "flip"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    Json manifest = publish_packaged("1.2.0", "n", c.signer);
    if (c.signature == "flip") {
      std::string raw = base64_decode(manifest["signature"].get<std::string>());
      raw[10] = static_cast<char>(raw[10] ^ 1);
      manifest["signature"] = base64_encode(raw);
    } else if (c.signature) {
      manifest["signature"] = *c.signature;
    }
    put_manifest(manifest);
    EXPECT_EQ(check()["verified"], true);
    EXPECT_EQ(checked_apply()["started"], true);
    expect_failed_safely(wait_done(),
                         "release signature does not match \u2014 refused, install left untouched");
  }

  publish_packaged("1.2.0", "n", &ours);
  EXPECT_EQ(checked_apply()["started"], true);
  EXPECT_EQ(wait_done()["phase"], "relaunching");
  EXPECT_TRUE(eventually([&] { return exits == 1; }));
}

TEST_F(Update, WithoutAReleaseKeyTheCheckSaysReleasesAreUnverified) {
  publish_packaged("1.2.0", "n");
  EXPECT_EQ(check()["verified"], false);
  EXPECT_EQ(checked_apply()["started"], true);
  EXPECT_EQ(wait_done()["phase"], "relaunching");
  // The apply thread ends the app last; it must have done so before the fixture goes.
  EXPECT_TRUE(eventually([&] { return exits == 1; }));
}

TEST_F(Update, RefusesAReleaseThatIsNotNewer) {
  for (const char* version : {"1.0.1", "1.0.0", "0.9"}) {
    standin.publish_release({{"version", version}});
    standin.clear_requests();
    EXPECT_EQ(checked_apply(), (Json{{"ok", false},
                                     {"error", std::string("this release (") + version +
                                                   ") is not newer than the running version "
                                                   "(1.0.1)"}}));
    EXPECT_EQ(archive_requests(), std::vector<std::string>{});
    EXPECT_EQ(progress()["phase"], "idle");
  }
}

// Every row runs the Mac's own commands through the stand-ins of sim/bin, which answer for the
// Mac that TAVRO_SIM_MAC describes. A refused release is refused before anything is downloaded;
// one that may run starts (and then fails for want of a url, which keeps the bundle as it is).
TEST_F(Update, RefusesAReleaseThisMacCannotRun) {
  const std::string tail = " \u2014 nothing was downloaded.";
  const std::string rosetta =
      "Tavro Control 1.2.0 is built for Intel Macs only; this Mac runs it with Rosetta 2, which "
      "macOS offers to install when it is missing.";
  const struct {
    const char* what;
    std::optional<std::string> mac;  // TAVRO_SIM_MAC; nothing: the host's own commands
    Json members;
    Json why;  // the check's; null: none
    std::optional<std::string> refused;
  } cases[] = {
      {"an older macOS",
       R"({"version": "12.7.6", "machine": "x86_64"})",
       {{"minimum_system_version", "14.0"}},
       "Tavro Control 1.2.0 needs macOS 14.0 or later; this Mac runs 12.7.6.",
       "Tavro Control 1.2.0 needs macOS 14.0 or later; this Mac runs 12.7.6" + tail},
      {"a version that cannot be read",
       R"({"version": null})",
       {{"minimum_system_version", "11.0"}, {"architectures", {"arm64"}}},
       "Tavro Control 1.2.0 needs macOS 11.0 or later; this Mac's macOS version could not be read "
       "(sw_vers: unable to read /System/Library/CoreServices/SystemVersion.plist).",
       "Tavro Control 1.2.0 needs macOS 11.0 or later; this Mac's macOS version could not be read "
       "(sw_vers: unable to read /System/Library/CoreServices/SystemVersion.plist)" +
           tail},
      {"Apple silicon only, on Intel",
       R"({"version": "14.5", "machine": "x86_64"})",
       {{"minimum_system_version", "11.0"}, {"architectures", {"arm64"}}},
       "Tavro Control 1.2.0 is built for Apple silicon only.",
       "Tavro Control 1.2.0 is built for Apple silicon only" + tail},
      {"Intel only, on Apple silicon",
       R"({"version": "14.5", "machine": "arm64"})",
       {{"minimum_system_version", "11.0"}, {"architectures", {"x86_64"}}},
       rosetta,
       std::nullopt},
      {"Intel only, on Apple silicon under Rosetta",
       R"({"version": "14.5", "machine": "x86_64", "arm64": "1"})",
       {{"architectures", {"x86_64"}}},
       rosetta,
       std::nullopt},
      {"Apple silicon only, asked under Rosetta",
       R"({"version": "14.5", "machine": "x86_64", "arm64": "1"})",
       {{"architectures", {"arm64"}}},
       nullptr,
       std::nullopt},
      {"universal, on Intel",
       R"({"version": "11.0", "machine": "x86_64"})",
       {{"minimum_system_version", "11.0"}, {"architectures", {"arm64", "x86_64"}}},
       nullptr,
       std::nullopt},
      // As releases were before they named either; here the host answers (no sw_vers on Linux).
      {"names neither", std::nullopt, Json::object(), nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedEnv mac("TAVRO_SIM_MAC", c.mac);
    Json manifest = {{"version", "1.2.0"}, {"sha256", std::string(64, 'a')}};
    manifest.update(c.members);
    put_manifest(manifest);
    standin.clear_requests();
    const Json before = progress();
    const Json checked = check();
    EXPECT_EQ(checked["available"], true);
    EXPECT_EQ(checked["runnable"], !c.refused.has_value());
    EXPECT_EQ(checked["why"], c.why);
    const Json started = start_apply();
    if (c.refused) {
      EXPECT_EQ(started, (Json{{"ok", false}, {"error", *c.refused}}));
      EXPECT_EQ(progress(), before);
    } else {
      EXPECT_EQ(started, (Json{{"ok", true}, {"started", true}}));
      expect_failed_safely(wait_done(), "latest.json is missing url or sha256");
    }
    EXPECT_EQ(archive_requests(), std::vector<std::string>{});
  }
}

TEST_F(Update, ADownloadPastItsLimitIsStopped) {
  make_updater(std::nullopt, [](UpdaterOptions& o) { o.download_limit = 100000; });
  const std::string refused =
      "the release archive is larger than 100000 bytes \u2014 refused, install left untouched";
  publish_bytes(std::string(300000, 'z'));
  EXPECT_EQ(checked_apply()["started"], true);
  expect_failed_safely(wait_done(), refused);  // announced: refused before the body
  // Unannounced: stopped once the bytes pass the limit, the partial file gone with its folder.
  standin.fault({{"match", kReleasePath + "raw.zip"}, {"mode", "unsized"}});
  EXPECT_EQ(checked_apply()["started"], true);
  expect_failed_safely(wait_done(), refused);
  // At the limit exactly, the download itself passes (the bytes are no zip).
  standin.clear_faults();
  publish_bytes(std::string(100000, 'z'));
  EXPECT_EQ(checked_apply()["started"], true);
  expect_failed_safely(wait_done(), "the download is not a zip archive");
}

TEST_F(Update, ProgressFollowsAnnouncedLengthAndRefusesASecondApply) {
  publish_bytes(std::string(1000000, 'x'));
  standin.fault({{"match", kReleasePath + "raw.zip"}, {"mode", "pause"}, {"fraction", 0.4}});

  EXPECT_EQ(checked_apply()["started"], true);
  ASSERT_TRUE(eventually([&] { return progress()["pct"] == 40; })) << progress();
  EXPECT_EQ(progress(),
            (Json{{"phase", "downloading"}, {"pct", 40}, {"error", nullptr}, {"done", false}}));
  EXPECT_EQ(start_apply(), (Json{{"ok", false}, {"error", "an update is already in progress"}}));
  EXPECT_EQ(work_folders().size(), 1U);

  standin.clear_faults();
  // The bytes match their checksum but are no zip: refused before anything is extracted.
  expect_failed_safely(wait_done(), "the download is not a zip archive");
  EXPECT_EQ(progress()["pct"], 100);
}

TEST_F(Update, WithoutALengthProgressWaitsForTheEnd) {
  standin.publish_release({{"version", "1.2.0"}, {"pad", 300000}});
  standin.fault({{"match", kReleasePath + "releases/"}, {"mode", "unsized"}});
  EXPECT_EQ(checked_apply()["started"], true);
  EXPECT_EQ(wait_done()["phase"], "relaunching");
  running.quit();
  EXPECT_TRUE(eventually([&] { return contains(log(), "swap ok, relaunching"); })) << log();

  // Underneath: no total is announced, chunks stay within 64 KiB, the file is whole.
  standin.fault({{"match", kReleasePath + "releases/"}, {"mode", "unsized"}});
  const Supabase sb(standin.url(), standin.key());
  TempDir dir;
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  download_release(sb, "releases/Tavro Control 1.2.0.zip", dir / "r.zip", std::chrono::seconds(10),
                   RELEASE_DOWNLOAD_LIMIT,
                   [&](uint64_t received, uint64_t total) { calls.emplace_back(received, total); });
  ASSERT_GT(calls.size(), 4U);
  uint64_t before = 0;
  for (const auto& [received, total] : calls) {
    EXPECT_EQ(total, 0U);
    EXPECT_GT(received, before);
    EXPECT_LE(received - before, 65536U);
    before = received;
  }
  EXPECT_EQ(fs::file_size(dir / "r.zip"), before);
}

TEST_F(Update, ADownloadCutAt40PercentFailsAndMayBeRetried) {
  publish_bytes(std::string(1000000, 'y'));
  standin.fault({{"match", kReleasePath + "raw.zip"}, {"mode", "truncate"}, {"fraction", 0.4}});
  EXPECT_EQ(checked_apply()["started"], true);
  const Json progress = wait_done();
  EXPECT_EQ(progress["pct"], 40);
  expect_failed_safely(progress, "");
  EXPECT_FALSE(progress["error"].get<std::string>().empty());

  EXPECT_EQ(start_apply()["started"], true);
  expect_failed_safely(wait_done(), "the download is not a zip archive");
}

TEST_F(Update, ChecksumMismatchTouchesNothing) {
  standin.publish_release({{"version", "1.2.0"}, {"manifest", {{"sha256", std::string(64, 'a')}}}});
  EXPECT_EQ(checked_apply()["started"], true);
  const Json progress = wait_done();
  expect_failed_safely(progress,
                       "checksum mismatch \u2014 download rejected, install left untouched");
  EXPECT_EQ(progress["pct"], 100);
}

TEST_F(Update, FindsTheBundleOneLevelDownOrReportsNone) {
  standin.publish_release({{"version", "1.3.0"}, {"layout", "none"}});
  EXPECT_EQ(checked_apply()["started"], true);
  expect_failed_safely(wait_done(), "no .app found inside the release zip");

  standin.publish_release({{"version", "1.3.0"}, {"layout", "nested"}});
  EXPECT_EQ(checked_apply()["started"], true);
  EXPECT_EQ(wait_done()["phase"], "relaunching");
  const std::string script = slurp(tmp / ("tavro-update-" + std::to_string(::getpid()) + ".sh"));
  EXPECT_TRUE(contains(script, "/Tavro Control 1.3.0/Tavro Control.app'\n")) << script;
  running.quit();
  EXPECT_TRUE(eventually([&] { return contains(log(), "Tavro Control 1.3.0 (demo build)"); }))
      << log();
  EXPECT_TRUE(eventually([&] { return contains(log(), SWAP_NEW_STARTED); })) << log();
}

TEST_F(Update, RefusesWhatWouldLeaveTheBucketOrTheWorkFolder) {
  const std::string sentinel = tmp / "escaped";
  const struct {
    const char* what;
    Json release;
    const char* error;
  } cases[] = {
      {"url up and out",
       {{"manifest", {{"url", "../tavro-ad-screenshots/x.zip"}}}},
       "latest.json's url leaves the releases bucket: ../tavro-ad-screenshots/x.zip"},
      {"absolute url", {{"manifest", {{"url", "/etc/passwd"}}}}, "is an absolute path"},
      {"entry up and out",
       {{"extra", {{{"name", "../escaped"}, {"text", "x"}}}}},
       "holds a path that leaves its folder (../escaped)"},
      {"absolute entry",
       {{"extra", {{{"name", sentinel}, {"text", "x"}}}}},
       "holds an absolute path"},
      {"through its own link",
       {{"extra",
         {{{"name", "door"}, {"link", tmp.path()}}, {{"name", "door/escaped"}, {"text", "x"}}}}},
       "writes through a link of its own (door/escaped)"},
      {"through its own link, named with ./",
       {{"extra",
         {{{"name", "door"}, {"link", tmp.path()}}, {{"name", "./door/escaped"}, {"text", "x"}}}}},
       "writes through a link of its own (./door/escaped)"},
      {"link out of the bundle",
       {{"extra",
         {{{"name", "Tavro Control.app/Contents/Resources/up"}, {"link", "../../../../.."}}}}},
       "points outside it (Tavro Control.app/Contents/Resources/up \u2192 ../../../../..)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json release = c.release;
    release["version"] = "1.2.0";
    standin.publish_release(release);
    standin.clear_requests();
    EXPECT_EQ(checked_apply()["started"], true);
    expect_failed_safely(wait_done(), c.error);
    EXPECT_FALSE(fs::exists(sentinel));
    if (contains(c.what, "url")) {
      EXPECT_EQ(archive_requests(), std::vector<std::string>{});
    }
  }
}

TEST_F(Update, FailsBeforeDownloadingWithoutAClientOrAnArchive) {
  standin.publish_release({{"version", "1.2.0"}});
  ASSERT_TRUE(check()["ok"].get<bool>());
  client.store(nullptr);
  EXPECT_EQ(start_apply()["started"], true);
  expect_failed_safely(wait_done(), "tavro.env isn't configured");

  client.store(std::make_shared<const Supabase>(standin.url(), standin.key()));
  for (const char* missing : {"url", "sha256"}) {
    standin.publish_release({{"version", "1.2.0"}, {"manifest", {{missing, nullptr}}}});
    EXPECT_EQ(checked_apply()["started"], true);
    expect_failed_safely(wait_done(), "latest.json is missing url or sha256");
  }
  standin.publish_release({{"version", "1.2.0"}, {"manifest", {{"url", "releases/gone.zip"}}}});
  EXPECT_EQ(checked_apply()["started"], true);
  expect_failed_safely(wait_done(), "HTTP Error 400");
}

TEST_F(Update, TheBridgeOperations) {
  TempDir home;
  write_text(home / "tools/tavro.env", "TAVRO_SUPABASE_URL=" + standin.url() +
                                           "\nTAVRO_SUPABASE_KEY=" + standin.key() +
                                           "\nANTHROPIC_API_KEY=a\n");
  write_text(home / ".tavro_control.json", json_text(Json{{"tavro_dir", home / "tools"}}));
  UpdaterOptions options;
  options.bundle = AppBundle{true, app};
  options.temp_dir = tmp.path();
  options.app_pid = running.pid();
  options.exit_now = [this] { ++exits; };
  Api api(home / ".tavro_control.json", home.path(), {}, {0}, options);
  const auto call = [&](const char* name) {
    return call_operation(api, name, Json::array()).result;
  };
  publish_packaged("1.2.0", "n");
  EXPECT_EQ(call("check_for_update"), (Json{{"ok", true},
                                            {"available", true},
                                            {"version", "1.2.0"},
                                            {"notes", "n"},
                                            {"current", "1.0.1"},
                                            {"bundled", true},
                                            {"verified", false},
                                            {"runnable", true},
                                            {"why", nullptr}}));
  EXPECT_EQ(
      call("get_update_progress"),
      (Json{{"phase", "idle"}, {"pct", 0}, {"error", nullptr}, {"done", false}, {"ok", true}}));
  standin.fault({{"match", kReleasePath + "releases/"}, {"mode", "stall"}});
  EXPECT_EQ(call("apply_update"), (Json{{"ok", true}, {"started", true}}));
  EXPECT_EQ(call("apply_update")["error"], "an update is already in progress");
  standin.clear_faults();
  EXPECT_TRUE(eventually([&] { return call("get_update_progress")["done"] == true; }));
  EXPECT_EQ(call("get_update_progress")["phase"], "relaunching");
  running.quit();
  EXPECT_TRUE(eventually([&] { return contains(log(), "swap ok, relaunching"); })) << log();
  EXPECT_TRUE(eventually([&] { return exits == 1; }));

  // The env file emptied and reloaded: the updater sees the new (absent) client at once.
  write_text(home / "tools/tavro.env", "");
  call("recheck_env");
  EXPECT_EQ(call("check_for_update")["error"],
            "tavro.env isn't configured \u2014 can't reach releases.");
}

// --- the swap script, run for real --------------------------------------------------------------

}  // namespace
}  // namespace tavro
