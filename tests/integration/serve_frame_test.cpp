// GET /frame of tavro-serve over real HTTP, with the simulated WebDriverAgent on the phone's
// forwarded ports (8100, 9100): the token rule, the answers' statuses and headers, the `phone`
// parameter, and a token given in the address never reaching the program's output.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/json_value.hpp"
#include "base/rig.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "support/sim_rig.hpp"
#include "support/socket_client.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::TempDir;

std::string first_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A child that says it is ready on its first line, which is returned.
struct Started {
  std::shared_ptr<Process> process;
  std::string line;
};
Started start(SpawnOptions options) {
  options.output = OutputMode::merged;
  options.input = SpawnOptions::Input::pipe;
  auto child = Process::spawn(options);
  return {child, first_line(child->output_fd())};
}

void stop(const std::shared_ptr<Process>& child) {
  if (!child) return;
  child->signal_group(SIGTERM);
  if (!child->wait_for(std::chrono::seconds(10))) {
    child->signal_group(SIGKILL);
    child->wait();
  }
}

// Everything a child wrote after its first line, once it has ended.
std::string rest_of_output(const std::shared_ptr<Process>& child) {
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(child->output_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

class ServeFrame : public ::testing::Test {
 protected:
  TempDir home;
  std::string token = "frame-token-4567";
  std::shared_ptr<Process> wda;
  std::shared_ptr<Process> server;
  std::string base;  // http://127.0.0.1:PORT

  // What the home holds before tavro-serve starts.
  virtual void prepare_home() {}

  void SetUp() override {
    prepare_home();
    // A picture every four seconds: a long poll for a newer one comes back without one.
    const SpawnOptions sim =
        testing::sim_wda({"--fps", "0.25", "--width", "60", "--height", "130"});
    const Started w = start(sim);
    wda = w.process;
    ASSERT_NE(w.line.find("serving"), std::string::npos) << w.line;

    SpawnOptions serve;
    serve.argv = {TAVRO_SERVE_BIN, "--port", "0", "--token", token, "--proxy-ports", "0"};
    serve.extra_env = {{"HOME", home.path()}};
    const Started s = start(serve);
    server = s.process;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(s.line, m, std::regex(R"(Tavro Control serving at (\S+)/#token=.+)")))
        << s.line;
    base = m[1];
  }

  void TearDown() override {
    stop(server);
    stop(wda);
  }

  HttpResponse frame(const std::string& query, const std::string& bearer = "") {
    HttpRequest req;
    req.url = base + "/frame" + query;
    if (!bearer.empty()) req.headers = {{"Authorization", "Bearer " + bearer}};
    return http_request(req);
  }

  Json call(const std::string& name, const Json& args = Json::array()) {
    HttpRequest req;
    req.method = "POST";
    req.url = base + "/api/" + name;
    req.headers = {{"Authorization", "Bearer " + token}};
    req.body = json_text(args);
    return Json::parse(http_request(req).body);
  }
};

TEST_F(ServeFrame, TheTokenComesInTheHeaderOrTheAddressAndNeverReachesTheOutput) {
  struct Case {
    std::string query;
    std::string bearer;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", 401},
           {"?token=wrong", "", 401},
           {"", "wrong", 401},
           {"?token=" + token.substr(1), "", 401},
           {"?after=0&token=" + token, "", 200},
           {"?after=0", token, 200},
           {"?after=0&token=wrong", token, 200},
       }) {
    const HttpResponse r = frame(c.query, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.query << " / " << c.bearer << ": " << r.body;
    if (r.status == 401) {
      EXPECT_EQ(r.body, "unauthorized — the token is missing or wrong");
    }
  }
  // Refusals too (a wrong phone, a bad number) leave nothing of the address behind.
  EXPECT_EQ(frame("?phone=7&token=" + token).status, 404);
  EXPECT_EQ(frame("?after=x&token=" + token).status, 400);
  stop(server);
  const std::string output = rest_of_output(server);
  EXPECT_EQ(output.find(token), std::string::npos) << output;
  server.reset();
}

TEST_F(ServeFrame, APictureComesWithItsNumberAndSourceANewerOneOrA204) {
  HttpResponse r = frame("?after=0", token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "image/jpeg");
  EXPECT_EQ(r.body.rfind("\xFF\xD8", 0), 0U) << "the JPEG's own bytes";
  EXPECT_EQ(r.header("x-frame-source"), "stream");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  ASSERT_TRUE(r.header("x-frame-rate"));
  std::string seq = r.header("x-frame-seq").value_or("");
  ASSERT_TRUE(std::regex_match(seq, std::regex("[1-9][0-9]*"))) << seq;

  // Passing the number back: a newer picture or, within the wait, none (204, the newest number).
  bool none_came = false;
  for (int tries = 0; tries < 5 && !none_came; ++tries) {
    r = frame("?after=" + seq + "&phone=1", token);
    ASSERT_TRUE(r.status == 200 || r.status == 204) << r.status << " " << r.body;
    const std::string now = r.header("x-frame-seq").value_or("");
    if (r.status == 204) {
      none_came = true;
      EXPECT_EQ(now, seq);
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_GT(std::stoull(now), std::stoull(seq));
    }
    seq = now;
  }
  EXPECT_TRUE(none_came) << "every long poll brought a picture at a picture every 4 s";

  // Screenshots chosen: a PNG, numbered after the stream's pictures.
  ASSERT_EQ(call("set_preview_source", Json::array({"screenshots"}))["ok"], true);
  r = frame("?after=" + seq, token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(r.body.rfind("\x89PNG\r\n\x1a\n", 0), 0U);
  EXPECT_EQ(r.header("x-frame-source"), "screenshot");
  EXPECT_EQ(r.header("x-frame-rate"), "0.0");
  EXPECT_GT(std::stoull(r.header("x-frame-seq").value_or("0")), std::stoull(seq));
}

TEST_F(ServeFrame, OnePhoneAWholeNumberAndWordsWhenThereIsNoPicture) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"?phone=2", 404, "There is no phone 2."},
           {"?phone=7&after=x", 404, "There is no phone 7."},
           {"?after=-1", 400,
            "\"after\" is the number of the last picture shown (a whole number, 0 or more), not "
            "\"-1\"."},
           {"?after=1.5&phone=1", 400,
            "\"after\" is the number of the last picture shown (a whole number, 0 or more), not "
            "\"1.5\"."},
       }) {
    const HttpResponse r = frame(c.query, token);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  HttpRequest post;
  post.method = "POST";
  post.url = base + "/frame?token=" + token;
  EXPECT_EQ(http_request(post).status, 405);

  // WebDriverAgent gone with its stream: screenshots stand in and fail, in their words.
  stop(wda);
  wda.reset();
  HttpResponse r;
  for (int tries = 0; tries < 20 && r.status != 503; ++tries) r = frame("?after=0", token);
  ASSERT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.header("x-frame-source"), "screenshot");
  EXPECT_TRUE(std::regex_match(r.body, std::regex(R"([A-Za-z]+: .+)"))) << r.body;
}

// Phone 2 listed beside phone 1, its simulated WebDriverAgent on free ports of its own, marking
// its pictures with its UDID; phone 1's are unmarked.
class ServeFrameTwoPhones : public ServeFrame {
 protected:
  const std::string udid2 = "00008030-001A2B3C4D5E802E";
  std::shared_ptr<Process> wda2;

  void prepare_home() override {
    const int http = testing::free_port();
    const int mjpeg = testing::free_port();
    testing::write_text(home / ".tavro_control.json",
                        Json{{"phones", Json::array({{{"id", "2"},
                                                      {"name", "Bench iPhone"},
                                                      {"udid", udid2},
                                                      {"wda_port", http},
                                                      {"stream_port", mjpeg}}})},
                             {"phone_last_id", 2}}
                            .dump());
    const Started w = start(testing::sim_wda(
        {"--fps", "5", "--width", "60", "--height", "130", "--udid", udid2}, http, mjpeg));
    wda2 = w.process;
    ASSERT_NE(w.line.find("serving"), std::string::npos) << w.line;
  }

  void TearDown() override {
    ServeFrame::TearDown();
    stop(wda2);
  }

  bool marked(const HttpResponse& r) { return r.body.find("tavro-phone") != std::string::npos; }
  bool marked_by_two(const HttpResponse& r) { return r.body.find(udid2) != std::string::npos; }
};

TEST_F(ServeFrameTwoPhones, EachPhoneIsAskedForItsOwnPicture) {
  for (const char* source : {"stream", "screenshots"}) {
    ASSERT_EQ(call("set_preview_source", Json::array({source}))["ok"], true);
    const HttpResponse two = frame("?after=0&phone=2", token);
    ASSERT_EQ(two.status, 200) << source << ": " << two.body;
    EXPECT_TRUE(marked_by_two(two)) << source;
    const HttpResponse one = frame("?after=0", token);
    ASSERT_EQ(one.status, 200) << source << ": " << one.body;
    EXPECT_FALSE(marked(one)) << source << ": phone 1's own picture";
  }
  const HttpResponse unknown = frame("?after=0&phone=3", token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "There is no phone 3.");
}

}  // namespace
}  // namespace tavro
