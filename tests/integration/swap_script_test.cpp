// The swap script as the updater writes it: every path it is given enters as one quoted word,
// and its runs against the ditto, xattr and open stand-ins of sim/bin, with apps that start,
// quit, hang or never run, put the new version in place or the old one back.
#include "update/swap_script.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_value.hpp"
#include "base/shell.hpp"
#include "platform/process.hpp"
#include "support/app_bundles.hpp"
#include "support/sim_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "update/launch_marks.hpp"
#include "update/updater.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using testing::contains;
using testing::entries_starting;
using testing::eventually;
using testing::Launch;
using testing::make_bundle;
using testing::seconds_now;
using testing::SIM_BIN;
using testing::slurp;
using testing::StandInApp;
using testing::TempDir;
using testing::write_text;

// The swap tests run the script with a hostile folder for the installed bundle; here every path
// the script is given carries a quote, so that any one written in raw would show.
TEST(SwapScript, EveryPathEntersAsOneQuotedWord) {
  const SwapPlan plan{"/Apps/it's $HOME/Tavro Control.app",
                      "/work/`touch x` '/Tavro Control.app",
                      "/tmp/log'\n; rm -rf ~",
                      4242,
                      "/tmp/$(reboot)'",
                      "1.0.1'",
                      "2.0'; rm -rf ~",
                      60};
  const std::string script = swap_script(plan);
  for (const std::string& path :
       {plan.app, plan.fresh, plan.log, plan.marks + "/" + ROLLED_BACK_FILE}) {
    EXPECT_EQ(script.find(path), std::string::npos) << path;
    EXPECT_NE(script.find(shell_quote(path)), std::string::npos) << path;
  }
  EXPECT_NE(script.find("\nPID=4242\n"), std::string::npos);
  EXPECT_NE(script.find("\nSTART_LIMIT=60\n"), std::string::npos);
  EXPECT_NE(script.find(shell_quote(R"({"from":"1.0.1'","to":"2.0'; rm -rf ~","at":)")),
            std::string::npos);
}

class Swap : public ::testing::Test {
 protected:
  TempDir dir;
  // Quotes, blanks and a dollar in the folder: every value must stay one word.
  std::string folder = dir / "Apps it's $HOME `x`";
  std::string app = folder + "/Tavro Control.app";
  std::string fresh = dir / "work/Tavro Control.app";
  std::string log_path = dir / "tavro-update.log";
  StandInApp running;

  void SetUp() override {
    make_bundle(app, "1.0.1");
    make_bundle(fresh, "1.2.0");
    write_text(fresh + "/Contents/Resources/new-only.txt", "new");
  }

  // Runs the script to its end with sim/bin first on PATH; its exit status. The apps it opens
  // leave their marks in `dir`, where it looks for them.
  int run(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const std::string script = dir / "swap.sh";
    write_text(script,
               swap_script({app, fresh, log_path, running.pid(), dir.path(), "1.0.1", "1.2.0", 2}));
    SpawnOptions o;
    o.argv = {"/bin/bash", script};
    o.extra_env = env;
    o.extra_env.emplace_back("PATH", SIM_BIN + ":" + std::getenv("PATH"));
    o.extra_env.emplace_back("TMPDIR", dir.path());
    o.output = OutputMode::discard;
    return Process::spawn(o)->wait();
  }
  std::string log() const { return slurp(log_path); }
  std::string plist() const { return slurp(app + "/Contents/Info.plist"); }
  std::vector<std::string> bundles() const {
    return entries_starting(fs::path(app).parent_path().string(), "Tavro Control.app");
  }
};

TEST_F(Swap, WaitsForTheAppThenReplacesAndStartsIt) {
  // Quarantine on the copy (where the file system keeps user attributes) is removed.
  const bool xattrs = run_command({SIM_BIN + "/xattr", "-w", "com.apple.quarantine", "q",
                                   fresh + "/Contents/Info.plist"},
                                  std::chrono::seconds(10))
                          .status == 0;
  std::thread quit_later([&] {
    eventually([&] { return contains(log(), "update swap starting"); });
    // Still waiting: nothing moved yet.
    EXPECT_TRUE(contains(plist(), "<string>1.0.1</string>"));
    running.quit();
  });
  EXPECT_EQ(run(), 0) << log();
  quit_later.join();
  EXPECT_TRUE(contains(log(), "swap ok, relaunching"));
  EXPECT_TRUE(contains(plist(), "<string>1.2.0</string>"));
  EXPECT_EQ(bundles(), std::vector<std::string>{"Tavro Control.app"});
  EXPECT_TRUE(eventually([&] { return contains(log(), "Tavro Control 1.2.0 (installed)"); }))
      << log();
  if (xattrs) {
    EXPECT_NE(run_command(
                  {SIM_BIN + "/xattr", "-p", "com.apple.quarantine", app + "/Contents/Info.plist"},
                  std::chrono::seconds(10))
                  .status,
              0);
  }
}

// The backup stays until the new version's window is up; a version that quits, hangs or never
// runs is undone (a hung one ended first), the previous one started again and told once.
TEST_F(Swap, KeepsTheBackupUntilTheNewVersionIsUp) {
  running.quit();
  const struct {
    const char* what;
    Launch launch;
    const char* outcome;
  } cases[] = {
      {"its window comes up", Launch::starts, SWAP_NEW_STARTED},
      {"it quits at once", Launch::quits, SWAP_NEW_EXITED},
      {"it hangs", Launch::hangs, SWAP_NEW_HUNG},
      {"it never runs", Launch::never_runs, SWAP_NEW_ABSENT},
  };
  UpdaterOptions reader;  // the version put back, reading what the script left for it
  reader.bundle = AppBundle{true, app};
  reader.temp_dir = dir.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app);
    fs::remove_all(fresh);
    fs::remove(log_path);
    make_bundle(app, "1.0.1");
    make_bundle(fresh, "1.2.0", "new", c.launch);
    const double before = seconds_now();
    const int status = run();
    const double after = seconds_now();
    const std::string swapped = log();
    EXPECT_TRUE(contains(swapped, "swap ok, relaunching\n")) << swapped;
    EXPECT_TRUE(contains(swapped, std::string("\n") + c.outcome + "\n")) << swapped;
    EXPECT_EQ(bundles(), std::vector<std::string>{"Tavro Control.app"});
    Updater old_app({}, "1.0.1", reader);
    if (c.launch == Launch::starts) {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(contains(plist(), "<string>1.2.0</string>"));
      EXPECT_EQ(old_app.take_rolled_back(), std::nullopt);
      continue;
    }
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(contains(plist(), "<string>1.0.1</string>"));
    EXPECT_FALSE(fs::exists(app + "/Contents/Resources/new-only.txt"));
    EXPECT_TRUE(eventually([&] { return contains(log(), "Tavro Control 1.0.1 (installed)"); }))
        << log();
    if (c.launch == Launch::hangs) {
      const std::string pid = swapped.substr(swapped.find("Tavro Control 1.2.0 (new) as ") + 29);
      EXPECT_TRUE(testing::process_ended(std::stoi(pid))) << pid;
    }
    const auto told = old_app.take_rolled_back();
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->from, "1.0.1");
    EXPECT_EQ(told->to, "1.2.0");
    EXPECT_GE(told->at, std::floor(before));
    EXPECT_LE(told->at, after);
    EXPECT_EQ(old_app.take_rolled_back(), std::nullopt);
  }
  // A record left for another version is stale: not told, and gone.
  write_text(dir / ROLLED_BACK_FILE, R"({"from":"0.9.0","to":"1.0.0","at":1})");
  EXPECT_EQ(Updater({}, "1.0.1", reader).take_rolled_back(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / ROLLED_BACK_FILE));
}

TEST_F(Swap, AFailedBackupMoveKeepsAndRestartsTheOldApp) {
  // A name one step from the file system's limit: the backup's longer name cannot exist.
  folder = dir.path();
  app = folder + "/" + std::string(246, 'T') + ".app";
  make_bundle(app, "1.0.1");
  running.quit();
  EXPECT_EQ(run(), 1);
  EXPECT_TRUE(contains(log(), "backup move failed")) << log();
  EXPECT_FALSE(contains(log(), "swap ok"));
  EXPECT_TRUE(contains(plist(), "<string>1.0.1</string>"));
  EXPECT_TRUE(eventually([&] { return contains(log(), "Tavro Control 1.0.1 (installed)"); }))
      << log();
}

TEST_F(Swap, AFailedCopyRollsBackToTheOldApp) {
  // ditto copies, then reports failure, as a copy that broke off late would.
  write_text(dir / "scenario.json", R"({"commands": {"ditto": {"exit_code": 1}}})");
  running.quit();
  EXPECT_EQ(run({{"TAVRO_SIM", dir / "scenario.json"}}), 1);
  EXPECT_TRUE(contains(log(), "install failed \u2014 rolling back to previous version")) << log();
  EXPECT_TRUE(contains(plist(), "<string>1.0.1</string>"));
  EXPECT_FALSE(fs::exists(app + "/Contents/Resources/new-only.txt"));  // no part of the copy left
  EXPECT_EQ(bundles(), std::vector<std::string>{"Tavro Control.app"});
  EXPECT_TRUE(eventually([&] { return contains(log(), "Tavro Control 1.0.1 (installed)"); }))
      << log();
}

// macOS 13 and later refuse a copy into an app bundle without the App Management permission;
// the failure's line then names the setting. The same words on an older macOS, or another
// failure, do not come from it.
TEST_F(Swap, ACopyRefusedByAppManagementNamesTheSetting) {
  running.quit();
  const std::string refused = "ditto: " + app + "/Contents/Info.plist: Operation not permitted\n";
  const struct {
    const char* what;
    const char* mac;
    std::string ditto_says;
    bool named;
  } cases[] = {
      {"macOS 13, the first with App Management, refused it", R"({"version": "13.0"})", refused,
       true},
      {"macOS 12 has no App Management", R"({"version": "12.7.4"})", refused, false},
      {"the macOS version is unknown", R"({"version": null})", refused, false},
      {"the disk is full", R"({"version": "14.5"})",
       "ditto: " + app + "/Contents/Info.plist: No space left on device\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log_path);
    write_text(
        dir / "scenario.json",
        Json{{"commands", {{"ditto", {{"exit_code", 1}, {"stderr", c.ditto_says}}}}}}.dump());
    EXPECT_EQ(run({{"TAVRO_SIM", dir / "scenario.json"}, {"TAVRO_SIM_MAC", c.mac}}), 1);
    const std::string swapped = log();
    const std::string line = "install failed \u2014 rolling back to previous version";
    const std::string hint = std::string(" \u2014 macOS blocked it: allow Tavro Control in ") +
                             SWAP_APP_MANAGEMENT_SETTING + ", then install the update again\n";
    EXPECT_TRUE(contains(swapped, c.ditto_says)) << swapped;
    EXPECT_EQ(contains(swapped, line + hint), c.named) << swapped;
    if (!c.named) {
      EXPECT_TRUE(contains(swapped, line + "\n")) << swapped;
    }
    EXPECT_TRUE(contains(plist(), "<string>1.0.1</string>"));
    EXPECT_EQ(bundles(), std::vector<std::string>{"Tavro Control.app"});
  }
}

TEST_F(Swap, GoesOnAfterAboutTwelveSecondsWhenTheAppLingers) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(), 0) << log();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(testing::process_ended(running.pid()));
  EXPECT_TRUE(contains(plist(), "<string>1.2.0</string>"));
  // The log grows across updates.
  running.quit();
  EXPECT_EQ(run(), 0);
  size_t starts = 0;
  for (size_t at = log().find("update swap starting"); at != std::string::npos;
       at = log().find("update swap starting", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2U);
}

}  // namespace
}  // namespace tavro
