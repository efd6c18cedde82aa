// The proxy operations through the bridge, with a real settings file, a real subscription
// server on a free port and the QR code read back by a barcode reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/base64.hpp"
#include "core/api.hpp"
#include "bridge/operations.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "proxy/clash_config.hpp"
#include "support/socket_client.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::free_port;
using testing::RawClient;
using testing::ScopedEnv;
using testing::slurp;
using testing::TempDir;
using testing::write_text;

// The port is a string with blanks around it and is saved as the integer 8080. The id "a" is what
// set_selected_proxy picks.
const Json kOffice = {{"id", "a"},
                      {"name", "Office"},
                      {"type", "http"},
                      {"host", "10.0.0.5"},
                      {"port", " 8080 "},
                      {"username", "bob"},
                      {"password", "hunter2-secret"}};

// Fixture that points HOME at a temporary folder and puts a temporary bin folder first on PATH. It
// then builds the Api last, so both settings are in place before the Api is constructed.
class ProxyOps : public ::testing::Test {
 protected:
  TempDir home;
  TempDir bin;
  ScopedEnv home_env{"HOME", home.path()};
  ScopedEnv path{"PATH", bin.path() + ":" + std::getenv("PATH")};
  // Picked before api is constructed so that the tests can compare it with the proxy server's
  // reported port.
  uint16_t port = free_port();
  Api api{home / ".tavro_control.json", home.path(), {}, {port, free_port()}};

  // The arguments as a list, so that call(name, {x}) passes one argument x whatever x is
  // (a braced Json of one Json is that Json itself to clang, a list of it to GCC).
  Json call(const std::string& name, std::vector<Json> args = {}) {
    return call_operation(api, name, Json(std::move(args))).result;
  }
  // Parses the settings file as it is on disk, not the Api's own view.
  Json stored() { return Json::parse(slurp(home / ".tavro_control.json")); }
  // Sends a raw HTTP/1.0 GET to the port the proxy server reports and reads until the server
  // closes, returning the status line, headers and body together.
  std::string answer(const std::string& target, const std::string& headers = "") {
    RawClient client(*api.proxy_server().report().port);
    client.send("GET " + target + " HTTP/1.0\r\n" + headers + "\r\n");
    return client.read_to_end();
  }
  // Everything after the first blank line, which ends the headers.
  std::string body(const std::string& target = "/stash.yaml") {
    const std::string whole = answer(target);
    return whole.substr(whole.find("\r\n\r\n") + 4);
  }
};

TEST_F(ProxyOps, SavedListIsCleanedStoredAndReadBack) {
  ::testing::internal::CaptureStdout();
  // The duplicate is kept, and an empty selected id is stored as null.
  const Json saved = call("save_proxies", {Json::array({kOffice, kOffice}), ""});
  EXPECT_EQ(saved["ok"], true);
  EXPECT_EQ(saved["proxies"][0]["port"], 8080);
  EXPECT_EQ(saved["selected_id"], nullptr);
  EXPECT_EQ(stored()["proxies"], saved["proxies"]);
  EXPECT_EQ(stored()["proxy_selected_id"], nullptr);
  EXPECT_EQ(call("get_proxies"),
            (Json{{"ok", true}, {"proxies", saved["proxies"]}, {"selected_id", nullptr}}));

  EXPECT_EQ(call("set_selected_proxy", {"a"}), Json({{"ok", true}}));
  EXPECT_EQ(call("get_proxies")["selected_id"], "a");
  EXPECT_EQ(call("set_selected_proxy", {false}), Json({{"ok", true}}));
  EXPECT_EQ(call("get_proxies")["selected_id"], nullptr);

  // A bad element fails the whole save; neither flag changes.
  call("set_selected_proxy", {"a"});
  // The save fails as a whole: the list stays at two entries and "a" stays selected, so "b" is
  // never applied.
  const Json bad = call("save_proxies", {Json::array({kOffice, {{"name", 5}}}), "b"});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("TypeError: ", 0), 0U);
  EXPECT_EQ(call("get_proxies")["proxies"].size(), 2U);
  EXPECT_EQ(call("get_proxies")["selected_id"], "a");
  EXPECT_EQ(call("save_proxies", {"not a list"})["ok"], false);

  // null saves an empty list and clears the selection that was set to "a".
  EXPECT_EQ(call("save_proxies", {nullptr}),
            (Json{{"ok", true}, {"proxies", Json::array()}, {"selected_id", nullptr}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The settings file holds the passwords, so only its owner may read it.
  struct stat st {};
  ASSERT_EQ(::stat((home / ".tavro_control.json").c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(ProxyOps, GeneratedConfigIsWrittenOwnerOnly) {
  // With no proxies saved it fails before touching the disk, so not even the Desktop folder is
  // made.
  const Json empty = call("generate_stash_config", {nullptr});
  EXPECT_EQ(empty,
            (Json{{"ok", false}, {"error", "No proxies saved \u2014 add at least one first."}}));
  EXPECT_FALSE(std::filesystem::exists(home / "Desktop"));

  call("save_proxies", {Json::array({kOffice, kOffice})});
  call("set_proxy_routing", {"all"});
  std::filesystem::create_directories(home / "Desktop");
  // The default export path, found under HOME.
  const std::string path = home / "Desktop/stash-config.yaml";
  write_text(path, "old");
  ::chmod(path.c_str(), 0644);

  const Json written = call("generate_stash_config", {nullptr});
  EXPECT_EQ(written["ok"], true);
  EXPECT_EQ(written["path"], path);
  EXPECT_EQ(written["count"], 2);  // duplicates included
  // The preview is the same text build_clash_yaml gives for the stored list in the saved routing
  // mode.
  EXPECT_EQ(written["preview"], build_clash_yaml(stored()["proxies"], "all"));
  EXPECT_EQ(slurp(path), written["preview"].get<std::string>());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // The mode given for one export is not stored; "~" is the home folder.
  const Json tiktok =
      call("generate_stash_config", {{{"routing", "tiktok"}, {"path", "~/t.yaml"}}});
  EXPECT_EQ(tiktok["path"], home / "t.yaml");
  // The "tiktok" mode ends its rules by sending all remaining traffic direct.
  EXPECT_NE(slurp(home / "t.yaml").find("  - MATCH,DIRECT\n"), std::string::npos);
  // The mode given for this export did not replace the saved one.
  EXPECT_EQ(call("get_proxy_server")["routing"], "all");

  const std::string nowhere = home / "no/such/folder/c.yaml";
  const Json failed = call("generate_stash_config", {{{"path", nowhere}}});
  EXPECT_EQ(failed["ok"], false);
  // A folder that does not exist is not created. The error gives the path and the system's
  // message, and the preview is still returned.
  EXPECT_EQ(failed["error"], "Couldn't write " + nowhere + ": No such file or directory");
  EXPECT_EQ(failed["preview"], written["preview"]);
  EXPECT_FALSE(std::filesystem::exists(home / "no"));
}

// The user may keep the config in a synced folder and reach it through a link on the Desktop.
class ProxyOpsThroughLinks : public ProxyOps {
 protected:
  // Each test starts with one saved proxy and an existing Desktop folder.
  void SetUp() override {
    call("save_proxies", {Json::array({kOffice})});
    std::filesystem::create_directories(home / "Desktop");
  }
  TempDir synced;
  const std::string link = home / "Desktop/stash-config.yaml";

  // Sorted, so the comparisons below do not depend on the order the folder is listed in.
  std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ProxyOpsThroughLinks, TheFinalTargetIsReplacedAndTheLinksStay) {
  const std::string target = synced / "Stash/stash-config.yaml";
  write_text(target, "old");
  ::chmod(target.c_str(), 0644);
  // A chain: the Desktop link names a second link relative to its own folder, not to the
  // working folder, and that one names the file.
  std::filesystem::create_directories(home / "Links");
  std::filesystem::create_symlink(target, home / "Links/hop.yaml");
  // Relative, so it has to be resolved against the Desktop folder.
  std::filesystem::create_symlink("../Links/hop.yaml", link);

  const Json written = call("generate_stash_config", {nullptr});
  ASSERT_EQ(written["ok"], true) << written;
  EXPECT_EQ(written["path"], link);
  EXPECT_EQ(std::filesystem::read_symlink(link), "../Links/hop.yaml");
  EXPECT_EQ(std::filesystem::read_symlink(home / "Links/hop.yaml"), target);
  EXPECT_EQ(slurp(target), written["preview"].get<std::string>());
  struct stat st {};
  // lstat, so the check is on the target itself: a regular file, not a link.
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // No temporary file is left behind, where the file is or where the links are.
  EXPECT_EQ(names_in(synced / "Stash"), std::vector<std::string>{"stash-config.yaml"});
  EXPECT_EQ(names_in(home / "Desktop"), std::vector<std::string>{"stash-config.yaml"});

  // A link made before the first export: the file is created where it points.
  const std::string fresh = synced / "fresh.yaml";
  // A link to a file not yet made, in a folder that exists. The export creates the file there and
  // leaves the link in place.
  std::filesystem::create_symlink(fresh, home / "Desktop/fresh.yaml");
  EXPECT_EQ(call("generate_stash_config", {{{"path", "~/Desktop/fresh.yaml"}}})["ok"], true);
  EXPECT_TRUE(std::filesystem::is_symlink(home / "Desktop/fresh.yaml"));
  EXPECT_EQ(slurp(fresh), written["preview"].get<std::string>());
}

TEST_F(ProxyOpsThroughLinks, ABrokenLinkIsReportedAndKept) {
  // The link points into a folder that does not exist.
  const std::string missing = synced / "unmounted/stash-config.yaml";
  std::filesystem::create_symlink(missing, link);
  std::filesystem::create_symlink(home / "Desktop/loop-b.yaml", home / "Desktop/loop-a.yaml");
  std::filesystem::create_symlink(home / "Desktop/loop-a.yaml", home / "Desktop/loop-b.yaml");

  const Json dangling = call("generate_stash_config", {nullptr});
  ASSERT_EQ(dangling["ok"], false) << dangling;
  EXPECT_EQ(dangling["error"],
            "Couldn't write " + link + ": No such file or directory: '" + missing + "'");
  // With no routing saved in this test, the preview uses the default "tiktok" mode.
  EXPECT_EQ(dangling["preview"], build_clash_yaml(stored()["proxies"], "tiktok"));
  EXPECT_EQ(std::filesystem::read_symlink(link), missing);
  EXPECT_FALSE(std::filesystem::exists(synced / "unmounted"));

  const std::string loop = home / "Desktop/loop-a.yaml";
  const Json looped = call("generate_stash_config", {{{"path", loop}}});
  ASSERT_EQ(looped["ok"], false) << looped;
  // Two links that point at each other fail with the system's loop error, and the link is left in
  // place.
  EXPECT_EQ(looped["error"], "Couldn't write " + loop + ": Too many levels of symbolic links");
  EXPECT_TRUE(std::filesystem::is_symlink(loop));
}

TEST_F(ProxyOps, HandEditedPortFailsTheExportAndIsServedAsAComment) {
  // Written by hand, bypassing the save that would clean the port.
  write_text(home / ".tavro_control.json",
             R"({"proxies": [{"name": "x", "host": "h", "port": "80a", "password": "pw"}]})");
  const Json failed = call("generate_stash_config", {nullptr});
  EXPECT_EQ(failed, (Json{{"ok", false},
                          {"error", "ValueError: invalid literal for int() with base 10: '80a'"}}));
  // The server answers with a one-line comment in place of a config.
  EXPECT_EQ(body(),
            "# Tavro Control: failed to build config: invalid literal for int() with base 10: "
            "'80a'\n");
}

TEST_F(ProxyOps, RevealShowsOnlyWhatExists) {
  // The first word of the command is the program to run. A script of that name in bin is found
  // first on PATH.
  const std::string revealer = reveal_path_command("/x")[0];
  const std::string script = bin / revealer;
  // Records its arguments and exits with 3. The call below still reports ok, so that exit status
  // does not make it fail.
  write_text(script, "#!/bin/sh\necho \"$@\" > \"" + home.path() + "/revealed\"\nexit 3\n");
  ::chmod(script.c_str(), 0755);

  const Json not_found = {{"ok", false},
                          {"error", "File not found \u2014 generate the config first."}};
  for (const Json& path : {Json(nullptr), Json(""), Json("~/missing.yaml")}) {
    EXPECT_EQ(call("reveal_path", {path}), not_found) << path;
  }
  // None of the refused paths launched anything.
  EXPECT_FALSE(std::filesystem::exists(home / "revealed"));

  write_text(home / "c.yaml", "x");
  EXPECT_EQ(call("reveal_path", {"~/c.yaml"}), Json({{"ok", true}}));
  // The file manager's own arguments (the shell script sees them without its own name).
  const auto argv = reveal_path_command(home / "c.yaml");
  std::string expected;
  for (size_t i = 1; i < argv.size(); ++i) expected += (i > 1 ? " " : "") + argv[i];
  EXPECT_EQ(slurp(home / "revealed"), expected + "\n");

  // For the rest of the test PATH names an empty location, so launching the program fails and the
  // system's message is passed back.
  ScopedEnv only_ours("PATH", home / "nothing-here");
  const Json missing = call("reveal_path", {"~/c.yaml"});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["error"].get<std::string>().find("No such file or directory"),
            std::string::npos);
}

TEST_F(ProxyOps, ReportFollowsRoutingOverrideAndRestarts) {
  const Json report = call("get_proxy_server");
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  // The report's keys are checked in this order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "running", "port", "error", "lan_ip", "lan_ip_detected",
                                      "lan_ip_override", "url", "routing"}));
  EXPECT_EQ(report["running"], true);
  EXPECT_EQ(report["port"], port);
  EXPECT_EQ(report["error"], nullptr);
  EXPECT_EQ(report["routing"], "tiktok");
  EXPECT_EQ(report["lan_ip"], report["lan_ip_detected"]);

  // Blanks are trimmed, and the subscription URL is built from the override plus the server's
  // port.
  const Json overridden = call("set_lan_ip_override", {" 192.168.7.9 "});
  EXPECT_EQ(overridden["lan_ip_override"], "192.168.7.9");
  EXPECT_EQ(overridden["lan_ip"], "192.168.7.9");
  EXPECT_EQ(overridden["url"], "http://192.168.7.9:" + std::to_string(port) + "/stash.yaml");
  // An override of only blanks clears it, in the settings file too.
  const Json cleared = call("set_lan_ip_override", {"   "});
  EXPECT_EQ(cleared["lan_ip_override"], nullptr);
  EXPECT_EQ(stored()["proxy_lan_ip_override"], nullptr);
  EXPECT_EQ(cleared["lan_ip"], cleared["lan_ip_detected"]);

  // "ALL" does not match, so the mode stays "tiktok" although the call still returns ok.
  EXPECT_EQ(call("set_proxy_routing", {"ALL"}), (Json{{"ok", true}, {"routing", "tiktok"}}));
  EXPECT_EQ(call("set_proxy_routing", {"all"}), (Json{{"ok", true}, {"routing", "all"}}));

  // The server answers with the current list and mode, without a restart.
  EXPECT_EQ(body(), build_clash_yaml(Json::array(), "all"));
  call("save_proxies", {Json::array({kOffice})});
  call("set_proxy_routing", {"tiktok"});
  // A query string on the path is still served, and reflects the list and mode just set.
  EXPECT_EQ(body("/stash.yaml?refresh=1"), build_clash_yaml(stored()["proxies"], "tiktok"));

  const Json restarted = call("restart_proxy_server");
  EXPECT_EQ(restarted["running"], true);
  EXPECT_EQ(restarted["port"], port);

  api.shutdown();
  // A second shutdown is allowed.
  api.shutdown();
  const Json stopped = call("get_proxy_server");
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["port"], nullptr);
  EXPECT_EQ(stopped["url"], nullptr);
  // With the server stopped, connecting to its port fails.
  EXPECT_THROW(RawClient{port}, std::runtime_error);
}

// A name typed as the address override is the one phones are given, so it is answered; any
// other name still is not.
TEST_F(ProxyOps, TheOverrideNameIsAnsweredAndNoOtherName) {
  // Returns only the status line for a request carrying the given Host header.
  const auto status = [&](const std::string& host) {
    const std::string whole = answer("/stash.yaml", "Host: " + host + "\r\n");
    return whole.substr(0, whole.find("\r\n"));
  };
  const std::string at_port = ":" + std::to_string(port);
  EXPECT_EQ(status("rig-mac.local" + at_port), "HTTP/1.0 421 Misdirected Request");
  call("set_lan_ip_override", {"Rig-Mac.local"});
  EXPECT_EQ(status("rig-mac.local" + at_port), "HTTP/1.0 200 OK");
  // The comparison ignores case, and a name without a port is accepted too.
  EXPECT_EQ(status("RIG-MAC.LOCAL"), "HTTP/1.0 200 OK");
  // A longer name that merely starts with the override is refused.
  EXPECT_EQ(status("rig-mac.local.evil.example" + at_port), "HTTP/1.0 421 Misdirected Request");
  call("set_lan_ip_override", {nullptr});
  EXPECT_EQ(status("rig-mac.local" + at_port), "HTTP/1.0 421 Misdirected Request");
}

TEST_F(ProxyOps, QrCodeReadsBackAsTheUrl) {
  for (const Json& blank : {Json(nullptr), Json("  ")}) {
    EXPECT_EQ(call("proxy_qr", {blank}), (Json{{"ok", false}, {"error", "no URL"}}));
  }
  const std::string url = "http://192.168.1.20:9998/stash.yaml";
  // The URL is trimmed of its space and newline before encoding.
  const Json qr = call("proxy_qr", {" " + url + "\n"});
  ASSERT_EQ(qr["ok"], true);
  const std::string uri = qr["data_uri"];
  ASSERT_EQ(uri.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0U);
  // The base64 text holds no line breaks.
  EXPECT_EQ(uri.find_first_of("\r\n"), std::string::npos);

  write_text(home / "qr.png", base64_decode(uri.substr(uri.find(',') + 1)));
  // stdout only, so anything the reader prints on stderr does not mix into the decoded text.
  const auto read = run_command({"zbarimg", "--quiet", "--raw", home / "qr.png"},
                                std::chrono::seconds(30), std::nullopt, OutputMode::stdout_only);
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.output, url + "\n");

  // A text too long for a QR code gives an error with the "QR unavailable: " prefix.
  const Json too_long = call("proxy_qr", {std::string(8000, 'x')});
  EXPECT_EQ(too_long["ok"], false);
  EXPECT_EQ(too_long["error"].get<std::string>().rfind("QR unavailable: ", 0), 0U) << too_long;
}

}  // namespace
}  // namespace tavro
