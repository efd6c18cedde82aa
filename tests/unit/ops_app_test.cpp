// The bridge operations of the shell, called the way both transports call them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "bridge/operations.hpp"
#include "bridge/result.hpp"
#include "core/api.hpp"
#include "platform/activity.hpp"
#include "platform/desktop.hpp"
#include "platform/system_words.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Each test gets a fresh home and a bin folder placed first on PATH, so the desktop commands the
// operations run resolve to scripts the test writes. Members initialise in declaration order, so
// home and bin exist before path and api use them.
class ApiTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir bin;
  ScopedEnv path{"PATH", bin.path() + ":" + std::getenv("PATH")};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  // Settings are stored in this file, as the keep-alive test shows by reading them back through a
  // second Api.
  Api api{home / ".tavro_control.json", home.path(), {}, {0}};

  static Json ok() { return Json{{"ok", true}}; }

  // The arguments as a list, so that call(name, {x}) passes one argument x whatever x is
  // (a braced Json of one Json is that Json itself to clang, a list of it to GCC).
  Json call(const std::string& name, std::vector<Json> args = {}) {
    // call_operation returns the result the transports would send, alongside whether the name was
    // known (see below).
    return call_operation(api, name, Json(std::move(args))).result;
  }

  // A stand-in for a desktop command: records its arguments and input, then exits `status`.
  void fake_command(const std::string& name, int status, const std::string& extra = "") {
    // The script writes its arguments to <name>.args and its standard input to <name>.in in home,
    // runs any extra shell lines, then exits with status. Tests read those files to see what was
    // passed.
    const std::string script = bin / name;
    write_text(script, "#!/bin/sh\necho \"$@\" > \"" + home.path() + "/" + name +
                           ".args\"\ncat > \"" + home.path() + "/" + name + ".in\"\n" + extra +
                           "exit " + std::to_string(status) + "\n");
    // Mode 0755 lets the PATH lookup execute the script.
    chmod(script.c_str(), 0755);
  }
};

TEST_F(ApiTest, OpenUrlRefusesAnythingButWebAddresses) {
  // open_url_command("x")[0] is the opener's program name, so the script takes its place on PATH.
  fake_command(open_url_command("x")[0], 1);
  // Null, empty, an uppercase scheme, file:, javascript: and a leading blank are all refused. The
  // .args check after the loop shows the opener never ran for any of them.
  for (const Json& url : {Json(nullptr), Json(""), Json("HTTPS://x"), Json("file:///etc/passwd"),
                          Json("javascript:alert(1)"), Json(" https://x")}) {
    EXPECT_EQ(call("open_url", {url}),
              (Json{{"ok", false}, {"error", "refusing to open non-web URL"}}))
        << url;
  }
  EXPECT_FALSE(std::filesystem::exists(home / (open_url_command("x")[0] + ".args")));
  // A non-string argument fails as a TypeError-style error, not as the non-web refusal.
  const Json number = call("open_url", {5});
  EXPECT_EQ(number["ok"], false);
  EXPECT_EQ(number["error"].get<std::string>().rfind("TypeError: ", 0), 0U);

  // A failing opener still counts as opened: its status says nothing reliable.
  EXPECT_EQ(call("open_url", {"https://example.com/a b?c=1"}), ok());
  EXPECT_EQ(testing::slurp(home / (open_url_command("x")[0] + ".args")),
            "https://example.com/a b?c=1\n");
}

// With PATH holding only bin, and no opener written into it, the launch fails. The error is the
// system's own text, with no kind prefix like "TypeError: ".
TEST_F(ApiTest, OpenUrlReportsAMissingOpenerWithTheSystemText) {
  ScopedEnv only_ours("PATH", bin.path());
  const Json missing = call("open_url", {"http://x"});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["error"].get<std::string>().find("No such file or directory"),
            std::string::npos);
  EXPECT_EQ(missing["error"].get<std::string>().find("Error: "), std::string::npos)
      << "the system's text alone, without a kind";
}

// The text reaches the copier's input byte for byte, multi-byte and empty text alike, and the
// copier's exit status 3 is ignored.
TEST_F(ApiTest, CopyTextPipesTheTextToTheClipboardCommand) {
  const std::string copier = copy_text_command()[0];
  fake_command(copier, 3);
  EXPECT_EQ(call("copy_text", {"h\xc3\xa9 \xe2\x80\x94 x"}), ok());
  EXPECT_EQ(testing::slurp(home / (copier + ".in")), "h\xc3\xa9 \xe2\x80\x94 x");
  EXPECT_EQ(call("copy_text", {""}), ok());
  EXPECT_EQ(testing::slurp(home / (copier + ".in")), "");

  const Json wrong = call("copy_text", {Json::array()});
  EXPECT_EQ(wrong["error"].get<std::string>().rfind("TypeError: ", 0), 0U);
  // A PATH naming a folder that does not exist leaves no copier, which reports as a
  // FileNotFoundError-style error.
  ScopedEnv only_ours("PATH", bin.path() + "/none");
  EXPECT_EQ(call("copy_text", {"x"})["error"].get<std::string>().rfind("FileNotFoundError: ", 0),
            0U);
}

// A string prints as it is. Anything else prints as compact JSON with keys in insertion order ("b"
// before "a"), one line per message.
TEST_F(ApiTest, DebugLogWritesOneLinePerMessage) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(call("debug_log", {"plain \xe2\x80\xa6 text"}), ok());
  EXPECT_EQ(call("debug_log", {Json{{"b", 1}, {"a", Json::array({1, nullptr})}}}), ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "plain \xe2\x80\xa6 text\n{\"b\":1,\"a\":[1,null]}\n");
}

TEST_F(ApiTest, BootstrapReportsTheToolScriptsThatExist) {
  const std::string tools = home / "tools";
  // The extra braces make the single argument an object, pointing tavro_dir at the temporary tools
  // folder.
  call("save_app_settings", {{{"tavro_dir", tools}}});
  // Only existence is checked, so a folder named like the script counts as present.
  std::filesystem::create_directories(tools + "/tavro_ad_finder.py");  // a folder counts too
  write_text(tools + "/tavro_code_grabber.py", "");
  const Json b = call("get_bootstrap");
  EXPECT_EQ(b["ad_finder_exists"], true);
  EXPECT_EQ(b["code_grabber_exists"], true);
  EXPECT_EQ(b["ad_settings_done"], false);
  EXPECT_EQ(b["venv_python_exists"], false);
  std::vector<std::string> keys;
  for (const auto& item : b.items()) keys.push_back(item.key());
  // Reading items() in order checks that the keys come out in this fixed order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "version", "settings", "env_ok", "env_missing",
                                      "env_path", "code_grabber_exists", "ad_finder_exists",
                                      "ad_settings_done", "venv_python_exists", "access_refused"}));
  // access_refused is null when no folder was refused.
  EXPECT_EQ(b["access_refused"], nullptr);
  // The interpreter the tool runner starts, the only one it accepts.
  write_text(tools + "/venv/bin/python", "");
  EXPECT_EQ(call("get_bootstrap")["venv_python_exists"], true);
}

// macOS keeps a tools folder on the Desktop from a program the user has not allowed: the env
// file is there but reads as refused, which root (the tests) never meets, so the disk refuses
// until the test "allows" it. Re-check then reads the file.
TEST(ApiRefusal, BootstrapSaysWhichFolderWasRefusedUntilReCheckReadsIt) {
  TempDir home;
  const std::string tools = home / "Desktop/tools";
  write_text(home / ".tavro_control.json", Json{{"tavro_dir", tools}}.dump());
  write_text(tools + "/tavro.env",
             "TAVRO_SUPABASE_URL=http://127.0.0.1:9/\n"
             "TAVRO_SUPABASE_KEY=k\nANTHROPIC_API_KEY=a\n");
  // Until allowed flips, both hooks refuse with operation_not_permitted: one for reading a file,
  // one for listing a folder.
  std::atomic<bool> allowed{false};
  EnvDisk disk{[&](const std::string& path) {
                 return allowed
                            ? read_file_checked(path)
                            : FileRead{std::nullopt,
                                       std::make_error_code(std::errc::operation_not_permitted)};
               },
               [&](const std::string& folder) {
                 return allowed ? list_folder_error(folder)
                                : std::make_error_code(std::errc::operation_not_permitted);
               }};
  // The disk hooks go in as the eighth argument; the others are left empty as in the fixture.
  Api api{home / ".tavro_control.json", home.path(), {}, {0}, {}, {}, {}, disk};
  const Json refused = call_operation(api, "get_bootstrap", Json::array()).result;
  EXPECT_EQ(refused["env_ok"], false);
  // The refusal names the folder and carries read_refused_words for it.
  EXPECT_EQ(refused["access_refused"],
            (Json{{"folder", tools}, {"text", read_refused_words(tools)}}));

  allowed = true;
  // recheck_env reads again, now succeeding, which sets env_ok and clears access_refused.
  const Json rechecked = call_operation(api, "recheck_env", Json::array()).result;
  EXPECT_EQ(rechecked["env_ok"], true);
  EXPECT_EQ(rechecked["access_refused"], nullptr);
}

// Input is trimmed and a leading ~ is expanded from HOME, but a ~name form stays as typed and
// blank input becomes the empty path. The reply echoes the resolved path.
TEST_F(ApiTest, PathExistsReadsThePathAsTheSettingsDo) {
  ScopedEnv as_home("HOME", home.path());
  write_text(home / "tools/tavro.env", "");
  struct Case {
    std::string typed;
    std::string path;
    bool exists;
    bool is_dir;
  } cases[] = {
      {" ~/tools ", home / "tools", true, true},
      {"~", home.path(), true, true},
      {home / "tools/tavro.env", home / "tools/tavro.env", true, false},
      {"~/missing", home / "missing", false, false},
      {"~nosuchaccount/x", "~nosuchaccount/x", false, false},
      {"   ", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("path_exists", {c.typed}),
              (Json{{"ok", true}, {"path", c.path}, {"exists", c.exists}, {"is_dir", c.is_dir}}))
        << c.typed;
  }
  EXPECT_EQ(call("path_exists", {nullptr})["error"].get<std::string>().rfind("TypeError: ", 0), 0U);
}

// A tools folder that is not there yet can be made from Settings, or chosen in the window.
TEST_F(ApiTest, FoldersAreMadeOrChosenAndFailuresSaySo) {
  ScopedEnv as_home("HOME", home.path());
  write_text(home / "a-file", "");
  EXPECT_EQ(call("create_folder", {" ~/new/tools "}),
            (Json{{"ok", true}, {"path", home / "new/tools"}}));
  EXPECT_TRUE(std::filesystem::is_directory(home / "new/tools"));
  EXPECT_EQ(call("create_folder", {home / "new/tools"})["ok"], true) << "already there is fine";
  EXPECT_EQ(call("create_folder", {"  "}), error_result("Type the folder's path first."));
  const Json blocked = call("create_folder", {home / "a-file/tools"});
  EXPECT_EQ(blocked["ok"], false);
  EXPECT_EQ(blocked["error"].get<std::string>().rfind(
                "Couldn't create " + home / "a-file/tools" + ": ", 0),
            0U)
      << blocked;

  // choose_folder returns an empty folder both when no picker is set and when the picker is
  // cancelled.
  EXPECT_EQ(call("choose_folder"), (Json{{"ok", true}, {"folder", ""}})) << "no window, no picker";
  api.set_folder_picker([] { return std::optional<std::string>("/Volumes/Rig/tools"); });
  EXPECT_EQ(call("choose_folder"), (Json{{"ok", true}, {"folder", "/Volumes/Rig/tools"}}));
  api.set_folder_picker([] { return std::optional<std::string>(); });
  EXPECT_EQ(call("choose_folder"), (Json{{"ok", true}, {"folder", ""}})) << "cancelled";
}

TEST_F(ApiTest, EveryCallSettlesWithAnOkMember) {
  EXPECT_EQ(call("no_such_op"), (Json{{"ok", false}, {"error", "unknown operation: no_such_op"}}));
  EXPECT_EQ(call_operation(api, "no_such_op", Json::array()).known, false);
  // Arguments given as an object rather than an array are refused.
  EXPECT_EQ(call_operation(api, "get_bootstrap", Json::object()).result["ok"], false);
  for (const auto& op : operations()) {
    // op.total + 1 zeros is one more argument than the operation accepts.
    const Json too_many = call(std::string(op.name), Json(std::vector<int>(op.total + 1, 0)));
    EXPECT_EQ(too_many["ok"], false) << op.name;
    EXPECT_EQ(too_many["error"].get<std::string>().rfind("TypeError: ", 0), 0U) << op.name;
    if (op.required > 0) {
      const Json too_few = call(std::string(op.name));
      // A too-few result holds exactly ok and error.
      EXPECT_EQ(too_few.size(), 2U);
      EXPECT_EQ(too_few["error"].get<std::string>().rfind("TypeError: ", 0), 0U) << op.name;
    }
  }
}

// Defaults are enabled false and rate 2. enabled is read by truthiness: 1 and a non-empty array
// are on; 0 and "" are off. rate takes numbers or numeric strings, truncating 2.9 and trimming " 5
// ". Per the cases, 3 and 10 are stored as 2.
TEST_F(ApiTest, PreviewPrefsAreReadAndStoredAsTheirTypes) {
  EXPECT_EQ(call("get_preview_prefs"), (Json{{"ok", true}, {"enabled", false}, {"rate", 2}}));
  struct Case {
    Json enabled, rate;
    bool stored_enabled;
    int stored_rate;
  } cases[] = {
      {true, 5, true, 5}, {true, 3, true, 2}, {1, "1", true, 1},
      {0, 2.9, false, 2}, {"", 10, false, 2}, {Json::array({0}), " 5 ", true, 5},
  };
  for (const auto& c : cases) {
    const Json expected = {{"ok", true}, {"enabled", c.stored_enabled}, {"rate", c.stored_rate}};
    EXPECT_EQ(call("set_preview_prefs", {c.enabled, c.rate}), expected) << c.enabled << c.rate;
    EXPECT_EQ(call("get_preview_prefs"), expected);
  }
  for (const Json& bad : {Json(nullptr), Json(""), Json("fast"), Json("2.5")}) {
    EXPECT_EQ(call("set_preview_prefs", {false, bad})["ok"], false) << bad;
    // The last case above left enabled true, so true here shows nothing was written for a bad
    // rate.
    EXPECT_EQ(call("get_preview_prefs")["enabled"], true) << "nothing stored on a bad rate";
  }
}

// The switch is read by truthiness and stored, and it holds one activity hold while on.
TEST_F(ApiTest, KeepAliveIsOffUntilSwitchedOnAndStaysAsStored) {
  EXPECT_FALSE(api.link().snapshot().keep_alive.on);
  const int holds = activity_holds();
  EXPECT_EQ(call("set_keep_alive", {1}), (Json{{"ok", true}, {"enabled", true}}));
  EXPECT_TRUE(api.link().snapshot().keep_alive.on);
  EXPECT_EQ(activity_holds(), holds + 1) << "the watch keeps App Nap away while it is on";
  // This temporary Api reads the stored switch, and per the check below, its hold is gone once it
  // is destroyed.
  EXPECT_TRUE(
      Api(home / ".tavro_control.json", home.path(), {}, {0}).link().snapshot().keep_alive.on)
      << "read back at the next start";
  EXPECT_EQ(activity_holds(), holds + 1) << "a watch that ended lets its hold go";
  EXPECT_EQ(call("set_keep_alive", {""}), (Json{{"ok", true}, {"enabled", false}}));
  EXPECT_FALSE(api.link().snapshot().keep_alive.on);
  EXPECT_EQ(activity_holds(), holds);
  EXPECT_FALSE(
      Api(home / ".tavro_control.json", home.path(), {}, {0}).link().snapshot().keep_alive.on);
  // The switch's value is required.
  EXPECT_EQ(call("set_keep_alive")["ok"], false) << "the switch's value is required";
}

TEST_F(ApiTest, LastAdRunIsRecordedAndRead) {
  EXPECT_EQ(call("get_last_ad_run"), (Json{{"ok", true}, {"run", nullptr}}));
  // Recording null stores ads 0 and a time in seconds since the epoch, hence the lower bound.
  const Json recorded = call("record_ad_run", {nullptr});
  EXPECT_EQ(recorded["run"]["ads"], 0);
  EXPECT_GT(recorded["run"]["at"].get<double>(), 1.7e9);
  // Numeric strings are accepted and fractional seconds truncated, so 90.5 is stored as 90.
  call("record_ad_run", {{{"ads", "4"}, {"seconds", 90.5}, {"videos", 12}}});
  const Json run = call("get_last_ad_run")["run"];
  EXPECT_EQ(run["ads"], 4);
  EXPECT_EQ(run["seconds"], 90);
  EXPECT_EQ(run["videos"], 12);
  // A non-numeric count is refused and leaves the previous run in place.
  EXPECT_EQ(call("record_ad_run", {{{"ads", "lots"}}})["ok"], false);
  EXPECT_EQ(call("get_last_ad_run")["run"]["ads"], 4);
}

TEST_F(ApiTest, LogTailsOfTheToolsFolder) {
  call("save_app_settings", {{{"tavro_dir", home / "tools"}}});
  // A missing file is ok, with no lines and a note naming the path relative to the tools folder.
  EXPECT_EQ(call("read_log_file", {"ai_decisions"}),
            (Json{{"ok", true},
                  {"lines", Json::array()},
                  {"note", "tavro_ads_output/ai_decisions.log doesn't exist yet"}}));
  EXPECT_EQ(call("read_log_file", {"secrets"}),
            (Json{{"ok", false}, {"error", "unknown log: secrets"}}));
  // Mixing \r\n, \r and \n makes 2100 lines in all. The default tail keeps the last 2000; a tail
  // of 2099 drops only "first". A tail given as the string "50" is accepted, while null is
  // refused.
  std::string text = "first\r\nsecond\rthird";
  for (int i = 4; i <= 2100; ++i) text += "\n" + std::to_string(i);
  write_text(home / "tools/tavro_ads_output/debug_frames.log", text);
  const Json all = call("read_log_file", {"debug_frames"});
  EXPECT_EQ(all["lines"].size(), 2000U);
  EXPECT_EQ(all["lines"].back(), "2100") << "a last line without a line end is whole";
  EXPECT_EQ(call("read_log_file", {"debug_frames", 2099})["lines"][0], "second");
  EXPECT_EQ(call("read_log_file", {"debug_frames", "50"})["lines"].size(), 50U);
  EXPECT_EQ(call("read_log_file", {"debug_frames", nullptr})["ok"], false);
}

TEST_F(ApiTest, LogTailsCheckTheNameThenTheFileThenTheTail) {
  const std::string tools = home / "tools";
  call("save_app_settings", {{{"tavro_dir", tools}}});
  const Json no_tail = "many";
  // The name is checked first, so an unknown name fails even with a bad tail.
  EXPECT_EQ(call("read_log_file", {5, no_tail}), error_result("unknown log: 5"));
  EXPECT_EQ(call("read_log_file", {"secrets", no_tail}), error_result("unknown log: secrets"));
  // A missing file is checked before the tail, so the bad tail is never read.
  EXPECT_EQ(call("read_log_file", {"ai_decisions", no_tail})["ok"], true) << "no file yet";
  // A folder where the log should be is refused by the system, never read as "no lines".
  std::filesystem::create_directories(tools + "/tavro_ads_output/ai_decisions.log");
  // A folder at the log path reports with an "OSError: " prefix, while get_poster_posts below
  // reports the same condition without it.
  EXPECT_EQ(
      call("read_log_file", {"ai_decisions", no_tail}),
      error_result("OSError: Is a directory: '" + tools + "/tavro_ads_output/ai_decisions.log'"));
  std::filesystem::create_directories(tools + "/tavro_poster_output/posts.csv");
  EXPECT_EQ(call("get_poster_posts", {no_tail}),
            error_result("Is a directory: '" + tools + "/tavro_poster_output/posts.csv'"))
      << "the limit is read only once the file is";
  std::filesystem::remove(tools + "/tavro_poster_output/posts.csv");
  // With the folder gone there is no file, so the bad tail is ignored and the result is an empty
  // list.
  EXPECT_EQ(call("get_poster_posts", {no_tail}), (Json{{"ok", true}, {"posts", Json::array()}}));
}

TEST_F(ApiTest, LaunchersHandTheirOptionsToTheRunner) {
  const std::string tools = home / "tools";
  // The udid is saved with the settings the runner reads.
  call("save_app_settings", {{{"tavro_dir", tools}, {"udid", "UDID-1"}}});
  // Without the tools folder the runner's own refusal comes back unchanged.
  EXPECT_EQ(call("start_ad_finder", {Json::object()}),
            (Json{{"ok", false},
                  {"error", "Script not found: " + tools +
                                "/tavro_ad_finder.py. Add the file to your tavro-phone folder and "
                                "try again."}}));
  // A non-numeric duration is a ValueError-style error, and null options are a TypeError-style
  // one.
  EXPECT_EQ(call("start_code_grabber", {{{"duration", "x"}}})["error"].get<std::string>().rfind(
                "ValueError: ", 0),
            0U);
  EXPECT_EQ(call("start_ad_finder", {nullptr})["error"].get<std::string>().rfind("TypeError: ", 0),
            0U);
}

}  // namespace
}  // namespace tavro
