// The subscription server over real sockets on free ports: port fallback, the exact bytes of
// its answers, restarts, and strangers that say nothing, trickle or flood.
#include "proxy/subscription_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "base/errors.hpp"
#include "platform/process.hpp"
#include "support/process_facts.hpp"
#include "support/socket_client.hpp"
#include "support/wait.hpp"

namespace tavro {
namespace {

using testing::eventually;
using testing::free_port;
using testing::PortHolder;
using testing::RawClient;
using namespace std::chrono_literals;

// A config whose text the test changes between requests.
struct Config {
  std::mutex mutex;
  std::string text = "proxies: []\n";
  bool fail = false;
  ConfigProvider provider() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      if (fail) throw value_error("invalid literal for int() with base 10: '80a'");
      return text;
    };
  }
  void set(const std::string& t) {
    std::lock_guard<std::mutex> lock(mutex);
    text = t;
  }
};

std::string request(uint16_t port, const std::string& head) {
  RawClient client(port);
  client.send(head);
  bool ended = false;
  const std::string answer = client.read_to_end(&ended);
  EXPECT_TRUE(ended) << "the server left the connection open";
  return answer;
}

std::string get(uint16_t port, const std::string& target) {
  return request(port, "GET " + target + " HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n");
}

// The answer with its Date line checked for the HTTP date form and then taken out.
std::string without_date(const std::string& answer) {
  static const std::regex date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  std::smatch m;
  if (!std::regex_search(answer, m, date)) return "no Date line in: " + answer;
  return m.prefix().str() + "\r\nDate: *\r\n" + m.suffix().str();
}

std::string ok_answer(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nServer: TavroSubscription/1.0\r\nDate: *\r\n"
         "Content-Type: text/yaml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n\r\n" + body;
}

const std::string kNotFound =
    "HTTP/1.0 404 Not Found\r\nServer: TavroSubscription/1.0\r\nDate: *\r\n\r\n"
    "not found - try /stash.yaml";

// What a connection beyond its peer's share is told.
const std::string kBusy =
    "HTTP/1.0 503 Service Unavailable\r\nServer: TavroSubscription/1.0\r\nDate: *\r\n"
    "Retry-After: 1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 28\r\n\r\n"
    "busy - try again in a second";

TEST(SubscriptionServer, FirstFreePortOfTheListIsUsed) {
  Config config;
  ProxyServer server(config.provider());
  const PortHolder taken;
  const uint16_t next = free_port();
  ASSERT_TRUE(server.start({taken.port(), next}));
  const auto report = server.report();
  EXPECT_TRUE(report.running);
  EXPECT_EQ(report.port, next);
  EXPECT_EQ(report.error, std::nullopt);
  EXPECT_EQ(without_date(get(next, "/stash.yaml")), ok_answer("proxies: []\n"));
}

TEST(SubscriptionServer, AllPortsTakenIsReportedUntilAStartSucceeds) {
  Config config;
  ProxyServer server(config.provider());
  const PortHolder first;
  const PortHolder last;
  EXPECT_FALSE(server.start({first.port(), last.port()}));
  auto report = server.report();
  EXPECT_FALSE(report.running);
  EXPECT_EQ(report.port, std::nullopt);
  EXPECT_EQ(report.error, "ports " + std::to_string(first.port()) + "\u2013" +
                              std::to_string(last.port()) +
                              " are all in use (Address already in use)");
  // A stop keeps the reason; a later successful start clears it.
  server.stop();
  server.stop();
  EXPECT_TRUE(server.report().error.has_value());
  ASSERT_TRUE(server.start({first.port(), free_port()}));
  report = server.report();
  EXPECT_TRUE(report.running);
  EXPECT_EQ(report.error, std::nullopt);
}

TEST(SubscriptionServer, AnswersByteForByte) {
  Config config;
  // The em dash counts three bytes in Content-Length.
  config.set("# TikTok only \u2014 via Proxy\n");
  ProxyServer server(config.provider());
  ASSERT_TRUE(server.start({0}));
  const uint16_t port = *server.report().port;

  for (const char* target : {"/stash.yaml", "/stash.yaml?x=1", "/stash.yaml?"}) {
    EXPECT_EQ(without_date(get(port, target)), ok_answer("# TikTok only \u2014 via Proxy\n"))
        << target;
  }
  EXPECT_NE(get(port, "/stash.yaml").find("Content-Length: 28\r\n"), std::string::npos);
  for (const char* target : {"/STASH.YAML", "/", "/stash.yaml/", "/x?/stash.yaml"}) {
    EXPECT_EQ(without_date(get(port, target)), kNotFound) << target;
  }

  config.fail = true;
  EXPECT_EQ(without_date(get(port, "/stash.yaml")),
            ok_answer("# Tavro Control: failed to build config: invalid literal for int() with "
                      "base 10: '80a'\n"));
}

// A page in the user's browser can point a name it owns at this machine (DNS rebinding) and
// read the answers as its own; the browser still sends that name as Host.
TEST(SubscriptionServer, AnswersOnlyWhenAskedByAddressOrLocalhost) {
  Config config;
  config.set("password: hunter2\n");
  ProxyServer server(config.provider());
  ASSERT_TRUE(server.start({0}));
  const uint16_t port = *server.report().port;

  struct Case {
    std::string headers;  // the header lines after the request line
    std::string status;
  };
  const Case cases[] = {
      {"", "200 OK"},  // HTTP/1.0 clients need not name a host
      {"Host: 127.0.0.1\r\n", "200 OK"},
      {"Host: 192.168.1.20:9997\r\n", "200 OK"},
      {"host:\t10.0.0.5 \r\n", "200 OK"},
      {"Host: localhost\r\n", "200 OK"},
      {"Host: LocalHost:9997\r\n", "200 OK"},
      {"Host: [::1]:9997\r\n", "200 OK"},
      {"Host: [fe80::1%25en0]\r\n", "200 OK"},
      {"Host: evil.example\r\n", "421 Misdirected Request"},
      {"Host: evil.example:8080\r\n", "421 Misdirected Request"},
      {"Host: 127.0.0.1.evil.example\r\n", "421 Misdirected Request"},
      {"Host: localhost.evil.example:9997\r\n", "421 Misdirected Request"},
      {"Host: 127.0.0.1.\r\n", "421 Misdirected Request"},
      {"Host: \r\n", "421 Misdirected Request"},
      // Two Host lines, or one that does not parse, leave the host in doubt.
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", "400 Bad Request"},
      {"Host: 127.0.0.1\r\nHOST: 127.0.0.1\r\n", "400 Bad Request"},
      {"Host: 127.0.0.1\r\n .evil.example\r\n", "400 Bad Request"},
      {"Host : evil.example\r\n", "400 Bad Request"},
      {"Host: evil example\r\n", "400 Bad Request"},
      {"Host: 127.0.0.1:80x\r\n", "400 Bad Request"},
      {"Host: [::1\r\n", "400 Bad Request"},
      {"Host: [evil.example]\r\n", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    const std::string answer = request(port, "GET /stash.yaml HTTP/1.1\r\n" + c.headers + "\r\n");
    if (c.status == "200 OK") {
      EXPECT_EQ(without_date(answer), ok_answer("password: hunter2\n")) << c.headers;
      continue;
    }
    EXPECT_EQ(answer.rfind("HTTP/1.0 " + c.status + "\r\nServer: TavroSubscription/1.0\r\n", 0), 0U)
        << c.headers << answer;
    EXPECT_EQ(answer.find("hunter2"), std::string::npos) << c.headers;
  }
}

TEST(SubscriptionServer, OtherMethodsGet501) {
  Config config;
  ProxyServer server(config.provider());
  ASSERT_TRUE(server.start({0}));
  const uint16_t port = *server.report().port;

  const std::string post = request(port, "POST /stash.yaml HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(
      post.rfind("HTTP/1.0 501 Not Implemented\r\nServer: TavroSubscription/1.0\r\nDate: ", 0), 0U)
      << post;
  EXPECT_NE(post.find("Unsupported method ('POST')"), std::string::npos);
  // The answer to HEAD is the same head with no body.
  const std::string head = request(port, "HEAD /stash.yaml HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0U) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  // ('HEAD' and 'POST' are as long, so even the Content-Length agrees.)
  EXPECT_EQ(without_date(head), without_date(post.substr(0, post.find("\r\n\r\n") + 4)));
  EXPECT_EQ(request(port, "nonsense\r\n\r\n").rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0U);
}

TEST(SubscriptionServer, EachRequestReadsTheConfigAfresh) {
  Config config;
  ProxyServer server(config.provider());
  ASSERT_TRUE(server.start({0}));
  const uint16_t port = *server.report().port;
  EXPECT_EQ(without_date(get(port, "/stash.yaml")), ok_answer("proxies: []\n"));
  config.set("rules:\n  - MATCH,Proxy\n");
  EXPECT_EQ(without_date(get(port, "/stash.yaml")), ok_answer("rules:\n  - MATCH,Proxy\n"));
}

TEST(SubscriptionServer, RestartBindsTheSamePortAgain) {
  Config config;
  ProxyServer server(config.provider());
  const uint16_t port = free_port();
  ASSERT_TRUE(server.start({port, free_port()}));
  ASSERT_EQ(server.report().port, port);
  // The server closes first, so the port's last connection lingers in TIME_WAIT.
  get(port, "/stash.yaml");
  RawClient still_open(port);  // a connection that outlives its server

  server.stop();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.report().port, std::nullopt);
  EXPECT_THROW(RawClient{port}, std::runtime_error);

  ASSERT_TRUE(server.start({port, free_port()}));
  EXPECT_EQ(server.report().port, port);
  EXPECT_EQ(without_date(get(port, "/stash.yaml")), ok_answer("proxies: []\n"));
  // start() on a running server restarts it on the same port too.
  ASSERT_TRUE(server.start({port}));
  EXPECT_EQ(server.report().port, port);
}

LanHttpLimits short_limits(size_t max_connections = 8) {
  LanHttpLimits limits;
  limits.head_deadline = 300ms;
  limits.send_deadline = 300ms;
  limits.head_limit = 1024;
  limits.max_connections = max_connections;
  return limits;
}

TEST(SubscriptionServer, SilentAndSlowClientsDoNotHoldUpOthers) {
  Config config;
  LanHttpLimits patient;  // the product's long deadline: the bad clients stay connected
  ProxyServer server(config.provider(), patient);
  ASSERT_TRUE(server.start({0}));
  const uint16_t port = *server.report().port;

  RawClient silent(port);
  RawClient slow(port);
  slow.send("GET /stash.yaml HTTP/1.0\r\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(without_date(get(port, "/stash.yaml")), ok_answer("proxies: []\n"));
    slow.send("X");
  }
  EXPECT_EQ(silent.available(), "");
  EXPECT_EQ(slow.available(), "");
}

TEST(SubscriptionServer, StrangersAreCutOffWithinTheBounds) {
  Config config;
  ProxyServer server(config.provider(), short_limits());
  ASSERT_TRUE(server.start({0}));
  const uint16_t port = *server.report().port;

  RawClient silent(port);
  RawClient trickle(port);
  std::atomic<bool> cut{false};
  // One byte every 50 ms never lets the head deadline pass unnoticed: the deadline counts from
  // the accept, not from the last byte.
  std::thread trickler([&] {
    for (int i = 0; i < 400 && !cut; ++i) {
      if (!trickle.send(i == 0 ? "G" : "x")) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  bool silent_ended = false;
  bool trickle_ended = false;
  EXPECT_EQ(silent.read_to_end(&silent_ended), "");
  EXPECT_EQ(trickle.read_to_end(&trickle_ended), "");
  cut = true;
  trickler.join();
  EXPECT_TRUE(silent_ended);
  EXPECT_TRUE(trickle_ended);

  // A head beyond the size limit is refused without reading it all.
  RawClient flood(port);
  flood.send("GET /stash.yaml HTTP/1.0\r\nX-Filler: " + std::string(1024 * 1024, 'a'));
  bool flood_ended = false;
  const std::string answer = flood.read_to_end(&flood_ended);
  EXPECT_TRUE(flood_ended);
  if (!answer.empty()) {  // the reset of the unread rest may overtake the answer
    EXPECT_EQ(answer.rfind("HTTP/1.0 431 Request Header Fields Too Large\r\n", 0), 0U) << answer;
  }
  EXPECT_EQ(without_date(get(port, "/stash.yaml")), ok_answer("proxies: []\n"));
}

TEST(SubscriptionServer, ConnectionsBeyondTheCapWaitForAFreeSlot) {
  Config config;
  LanHttpLimits limits;  // long deadlines: only closing a connection frees its slot
  limits.max_connections = 2;
  LanHttpServer httpd(
      0,
      [&](const std::string& target) { return subscription_response(target, config.provider()); },
      "TavroSubscription/1.0", limits);
  RawClient first(httpd.port());
  RawClient second(httpd.port());
  ASSERT_TRUE(eventually([&] { return httpd.active_connections() == 2; }));

  RawClient third(httpd.port());
  third.send("GET /stash.yaml HTTP/1.0\r\n\r\n");
  // The system completed its connection, but the server leaves it in the listen backlog.
  ASSERT_TRUE(eventually([&] { return testing::accept_queue(httpd.port()) == 1; }));
  EXPECT_EQ(httpd.active_connections(), 2U);
  EXPECT_EQ(third.available(), "");

  first.close();
  bool ended = false;
  EXPECT_EQ(without_date(third.read_to_end(&ended)), ok_answer("proxies: []\n"));
  EXPECT_TRUE(ended);
}

// A peer that holds many idle connections must not leave the others waiting for a slot.
TEST(SubscriptionServer, OnePeerCannotTakeEveryConnection) {
  Config config;
  LanHttpLimits limits;
  limits.head_deadline = 10min;  // idle connections stay for the whole test
  limits.max_connections = 4;
  limits.per_peer_connections = 2;
  LanHttpServer httpd(
      0,
      [&](const std::string& target) { return subscription_response(target, config.provider()); },
      "TavroSubscription/1.0", limits);
  const std::string kGet = "GET /stash.yaml HTTP/1.0\r\n\r\n";

  // Enough to fill the pool; the system completes them in order, and so they are accepted.
  std::vector<std::unique_ptr<RawClient>> greedy;
  for (size_t i = 0; i < limits.max_connections; ++i) {
    greedy.push_back(std::make_unique<RawClient>(httpd.port()));
  }
  for (size_t i = limits.per_peer_connections; i < greedy.size(); ++i) {
    bool ended = false;
    EXPECT_EQ(without_date(greedy[i]->read_to_end(&ended)), kBusy) << i;
    EXPECT_TRUE(ended) << "connection " << i << " beyond the peer's share was left open";
  }
  EXPECT_EQ(httpd.active_connections(), limits.per_peer_connections);

  RawClient honest(httpd.port(), "127.0.0.2");
  honest.send(kGet);
  bool ended = false;
  EXPECT_EQ(without_date(honest.read_to_end(&ended)), ok_answer("proxies: []\n"));
  EXPECT_TRUE(ended);

  // What the greedy peer kept is served, and an answered connection gives its share back.
  greedy[0]->send(kGet);
  EXPECT_EQ(without_date(greedy[0]->read_to_end()), ok_answer("proxies: []\n"));
  RawClient again(httpd.port());
  again.send(kGet);
  EXPECT_EQ(without_date(again.read_to_end(&ended)), ok_answer("proxies: []\n"));
  EXPECT_TRUE(ended);
}

// A client that sent its request before the server turned it away must read the whole answer
// and then a clean end: a socket closed with the request unread sends a reset instead, which
// ends a benchmark's run.
TEST(SubscriptionServer, AConnectionBeyondItsPeersShareIsToldToComeBack) {
  Config config;
  LanHttpLimits limits;
  limits.head_deadline = 10min;  // idle connections stay for the whole test
  limits.max_connections = 2;
  limits.per_peer_connections = 1;
  LanHttpServer httpd(
      0,
      [&](const std::string& target) { return subscription_response(target, config.provider()); },
      "TavroSubscription/1.0", limits);
  RawClient share(httpd.port());                                        // this peer's one slot
  auto other = std::make_unique<RawClient>(httpd.port(), "127.0.0.2");  // the pool's last
  ASSERT_TRUE(eventually([&] { return httpd.active_connections() == 2; }));

  // While the pool is full the connection waits in the backlog, its request and more already
  // sent: when a slot frees, the server takes it with all of that unread.
  RawClient extra(httpd.port());
  ASSERT_TRUE(extra.send("GET /stash.yaml HTTP/1.0\r\n\r\n" + std::string(16 * 1024, 'x')));
  ASSERT_TRUE(eventually([&] { return testing::accept_queue(httpd.port()) == 1; }));
  other.reset();

  bool ended = false;
  EXPECT_EQ(without_date(extra.read_to_end(&ended)), kBusy);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(extra.reset()) << "the answer was followed by a reset";
  // Turned away without taking the slot that freed.
  EXPECT_EQ(httpd.active_connections(), 1U);
  RawClient honest(httpd.port(), "127.0.0.2");
  honest.send("GET /stash.yaml HTTP/1.0\r\n\r\n");
  EXPECT_EQ(without_date(honest.read_to_end()), ok_answer("proxies: []\n"));
}

// ApacheBench with one connection more than a peer's share: the run goes to its end, the extra
// connection's requests answered 503 rather than reset (ab gives up the whole run on a reset).
TEST(SubscriptionServer, ABenchmarkWithOneConnectionTooManyRunsToItsEnd) {
  Config config;
  ProxyServer server(config.provider());
  ASSERT_TRUE(server.start({0}));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(*server.report().port) + "/stash.yaml";
  const auto ab = find_program("ab");
  ASSERT_TRUE(ab) << "ApacheBench (ab, apache2-utils) is missing: scripts/bootstrap installs it";
  const CommandResult run = run_command({*ab, "-n", "3000", "-c", "17", url}, 60s);
  ASSERT_FALSE(run.timed_out()) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(std::regex_search(run.output, std::regex("Complete requests: +3000\n")))
      << run.output;
}

}  // namespace
}  // namespace tavro
