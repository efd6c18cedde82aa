// tavro-serve as the browser sees it: a real child process, real HTTP on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "base/json_value.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::slurp;
using testing::TempDir;
using testing::write_text;

class Serve : public ::testing::Test {
 protected:
  TempDir home;
  std::shared_ptr<Process> server;
  std::string base;  // http://127.0.0.1:PORT
  std::string token = "test-token-0123";

  void SetUp() override {
    SpawnOptions options;
    options.argv = {TAVRO_SERVE_BIN, "--port", "0", "--token", token, "--proxy-ports", "0"};
    options.extra_env = {{"HOME", home.path()}};
    options.output = OutputMode::stdout_only;
    server = Process::spawn(options);
    const std::string line = first_line(server->output_fd());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m, std::regex(R"(Tavro Control serving at (http://127\.0\.0\.1:\d+)/#token=(.+))")))
        << line;
    base = m[1];
    EXPECT_EQ(m[2], token);
  }

  void TearDown() override {
    server->signal_group(SIGTERM);
    EXPECT_EQ(server->wait_for(std::chrono::seconds(10)), 0) << "stops cleanly on SIGTERM";
  }

  static std::string first_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  HttpResponse post(const std::string& name, const std::string& body,
                    const std::string& bearer_token) {
    HttpRequest req;
    req.method = "POST";
    req.url = base + "/api/" + name;
    req.headers = {{"Authorization", "Bearer " + bearer_token},
                   {"Content-Type", "application/json"}};
    req.body = body;
    return http_request(req);
  }

  HttpResponse get(const std::string& path) {
    HttpRequest req;
    req.url = base + path;
    return http_request(req);
  }

  Json call(const std::string& name, const Json& args = Json::array()) {
    const HttpResponse r = post(name, json_text(args), token);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
};

TEST_F(Serve, TransportAnswersForTokenHostNameAndBody) {
  const auto bad_token = post("get_bootstrap", "[]", "wrong");
  EXPECT_EQ(bad_token.status, 401);
  EXPECT_EQ(Json::parse(bad_token.body)["ok"], false);

  const auto unknown = post("rm_rf", "[]", token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"ok":false,"error":"unknown operation: rm_rf"})");

  for (const char* body : {"{}", "not json", "", "\"[]\""}) {
    const auto bad_body = post("get_bootstrap", body, token);
    EXPECT_EQ(bad_body.status, 400) << body;
    EXPECT_EQ(Json::parse(bad_body.body)["ok"], false);
  }

  HttpRequest rebound;
  rebound.method = "POST";
  rebound.url = base + "/api/get_bootstrap";
  rebound.headers = {{"Authorization", "Bearer " + token}, {"Host", "evil.example:80"}};
  rebound.body = "[]";
  EXPECT_EQ(http_request(rebound).status, 403) << "a foreign Host header is refused";
}

TEST_F(Serve, ServesThePageButNothingOutsideIt) {
  const auto page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.header("content-type")->find("text/html"), std::string::npos);
  EXPECT_EQ(get("/js/shell/bridge.js").status, 200);
  for (const char* path :
       {"/../CMakeLists.txt", "/%2e%2e/CMakeLists.txt", "/js/../../bridge/api.cpp", "/nope.html"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
}

TEST_F(Serve, ArgumentErrorsBeginWithAKindName) {
  struct Case {
    const char* name;
    Json args;
  } cases[] = {
      {"save_app_settings", Json::array()},
      {"save_app_settings", Json::array({Json::object(), 1})},
      {"save_app_settings", Json::array({"not an object"})},
      {"save_env", Json::array({Json::array()})},
      {"save_env", Json::array({{{"TAVRO_SUPABASE_URL", 5}}})},
      {"get_bootstrap", Json::array({1})},
      {"copy_text", Json::array({nullptr})},
  };
  for (const auto& c : cases) {
    const Json r = call(c.name, c.args);
    EXPECT_EQ(r.size(), 2U) << c.name;
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(std::regex_match(r["error"].get<std::string>(), std::regex(R"([A-Za-z]+: .+)")))
        << r["error"];
  }
  EXPECT_FALSE(std::filesystem::exists(home / ".tavro_control.json")) << "nothing was written";
}

TEST_F(Serve, SettingsAndEnvKeysRoundTrip) {
  Json b = call("get_bootstrap");
  EXPECT_EQ(b["version"], "1.0.1");
  EXPECT_EQ(b["env_ok"], false);
  EXPECT_EQ(b["env_missing"],
            (Json{"TAVRO_SUPABASE_URL", "TAVRO_SUPABASE_KEY", "ANTHROPIC_API_KEY"}));
  EXPECT_EQ(b["settings"]["tavro_dir"], home / "Desktop/tavro-phone");
  EXPECT_EQ(b["env_path"], home / "Desktop/tavro-phone/tavro.env");
  EXPECT_EQ(b["ad_finder_exists"], false);

  // A blank udid keeps the stored one; the tools folder moves the env file with it.
  const std::string udid = b["settings"]["udid"];
  b = call("save_app_settings", {{{"udid", "   "}, {"tavro_dir", "~/tools"}}});
  EXPECT_EQ(b["ok"], true);
  EXPECT_EQ(b["settings"]["udid"], udid);
  EXPECT_EQ(b["settings"]["tavro_dir"], home / "tools");
  EXPECT_EQ(b["env_path"], home / "tools/tavro.env");

  // save_env into a folder that does not exist yet.
  Json saved = call("save_env", {{{"TAVRO_SUPABASE_URL", " https://p.example "}}});
  EXPECT_EQ(saved, (Json{{"ok", true},
                         {"path", home / "tools/tavro.env"},
                         {"missing", {"TAVRO_SUPABASE_KEY", "ANTHROPIC_API_KEY"}}}));

  // Both backend keys but no AI key: still incomplete.
  call("save_env", {{{"TAVRO_SUPABASE_KEY", "service-key"}, {"ANTHROPIC_API_KEY", ""}}});
  EXPECT_EQ(call("get_bootstrap")["env_missing"], Json{"ANTHROPIC_API_KEY"});

  // Completing the file on disk changes nothing until the env is re-checked.
  write_text(home / "tools/tavro.env", slurp(home / "tools/tavro.env") + "ANTHROPIC_API_KEY=sk\n");
  EXPECT_EQ(call("get_bootstrap")["env_ok"], false);
  b = call("recheck_env");
  EXPECT_EQ(b["env_ok"], true);
  EXPECT_EQ(b["env_missing"], Json::array());
  EXPECT_EQ(slurp(home / ".tavro_control.json").find("service-key"), std::string::npos)
      << "the backend key never lands in the settings file";
}

}  // namespace
}  // namespace tavro
