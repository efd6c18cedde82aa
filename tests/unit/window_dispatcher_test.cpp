// The window's core without a toolkit: what a bridge message and a request of the page's scheme
// come back as, and on which thread. The "main thread" is a queue of the test's own that it
// drains itself, as a toolkit's main loop would.
#include "platform/window_dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/awaited.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

class MainQueue {
 public:
  WindowDispatcher::RunOnMain poster() {
    // Notified under the lock: the test may end (and this queue go) as soon as it has taken the
    // task, which it can only do once the poster's thread is done with the queue.
    return [this](WindowDispatcher::Task task) {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
      posted_.notify_all();
    };
  }
  bool empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.empty();
  }
  // Runs the next task posted, waiting for it.
  void run_next() {
    std::unique_lock<std::mutex> lock(mutex_);
    posted_.wait(lock, [&] { return !tasks_.empty(); });
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<WindowDispatcher::Task> tasks_;
};

class WindowDispatcherTest : public ::testing::Test {
 protected:
  WindowDispatcherTest() {
    std::filesystem::create_directories(dir / "page/js");
    std::ofstream(dir / "page/index.html") << "<!doctype html><p>page</p>";
    std::ofstream(dir / "page/js/app.js") << "export {};";
    std::ofstream(dir / "secret.txt") << "outside";
  }
  WindowConfig config(PageRequestHandler requests = nullptr) const {
    WindowConfig c{"Tavro Control",         400,    300, 200, 150, "#07080b",
                   dir / "page/index.html", "1.0.0"};
    c.page_requests = std::move(requests);
    return c;
  }
  // The answer to `address`, as the main thread receives it.
  PageAnswer fetch(const WindowDispatcher& dispatcher, const std::string& address) {
    std::optional<PageAnswer> got;
    dispatcher.request(address, [&](PageAnswer answer) { got = std::move(answer); });
    main.run_next();
    return got.value();
  }

  testing::TempDir dir;
  MainQueue main;
};

// The window app shows its window before it builds the program's state; a call the page makes
// in between is held until the state exists, then answered, never refused.
TEST_F(WindowDispatcherTest, ACallMadeBeforeTheStateIsBuiltWaitsForItAndIsAnswered) {
  Awaited<std::string> state;
  const WindowDispatcher dispatcher(
      config(), [&state](const std::string& message) { return state.wait() + message; },
      main.poster());
  std::optional<std::string> got;
  dispatcher.message("get_bootstrap", [&](const std::string& answer) { got = answer; });
  state.wait_for_waiters(1);
  EXPECT_TRUE(main.empty()) << "held, not answered";
  state.set(std::make_unique<std::string>("built: "));
  main.run_next();
  EXPECT_EQ(got, "built: get_bootstrap");
  // Once built, calls are answered at once.
  dispatcher.message("again", [&](const std::string& answer) { got = answer; });
  main.run_next();
  EXPECT_EQ(got, "built: again");
}

TEST_F(WindowDispatcherTest, EveryMessageSettlesOnTheMainThreadEvenWhenItsHandlerThrows) {
  const auto main_thread = std::this_thread::get_id();
  const WindowDispatcher dispatcher(
      config(),
      [](const std::string& message) -> std::string {
        if (message == "explode") throw std::runtime_error("handler gone");
        return "{\"ok\":true,\"echo\":\"" + message + "\"}";
      },
      main.poster());
  for (const auto& [message, expected] : std::vector<std::pair<std::string, std::string>>{
           {"hello", R"({"ok":true,"echo":"hello"})"}, {"explode", BRIDGE_FAILURE_REPLY}}) {
    std::optional<std::string> reply;
    std::thread::id replied_on;
    dispatcher.message(message, [&](const std::string& answer) {
      reply = answer;
      replied_on = std::this_thread::get_id();
    });
    EXPECT_FALSE(reply) << "answered before the main loop ran";
    main.run_next();
    EXPECT_EQ(reply, expected) << message;
    EXPECT_TRUE(replied_on == main_thread) << message << " was answered off the main thread";
  }
}

TEST_F(WindowDispatcherTest, ThePagesAddressesAreItsHandlersFirstThenItsFolderAndNothingElse) {
  const WindowDispatcher dispatcher(
      config([](const ServerRequest& req) -> std::optional<ServerResponse> {
        if (req.target.rfind("/frame", 0) != 0) return std::nullopt;
        if (req.target == "/frame?explode") throw std::runtime_error("no picture");
        return ServerResponse{200, "image/jpeg", {{"X-Frame-Seq", "7"}}, "JPEG"};
      }),
      [](const std::string&) { return std::string(); }, main.poster());
  EXPECT_EQ(dispatcher.page_address(), "tavro-app://page/index.html");

  struct Case {
    std::string address;
    int status;
    std::string content_type;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"tavro-app://page/index.html", 200, "text/html; charset=utf-8",
            "<!doctype html><p>page</p>"},
           {"tavro-app://page/js/app.js?v=2", 200, "text/javascript; charset=utf-8", "export {};"},
           {"tavro-app://page/frame?after=3", 200, "image/jpeg", "JPEG"},
           {"tavro-app://page/frame?explode", 500, "text/plain; charset=utf-8",
            "the request failed"},
           {"tavro-app://page/../secret.txt", 404, "text/plain; charset=utf-8", "not found"},
           {"tavro-app://page/%2e%2e/secret.txt", 404, "text/plain; charset=utf-8", "not found"},
           {"tavro-app://other/index.html", 404, "text/plain; charset=utf-8", "not found"},
           {"tavro-app://pages/index.html", 404, "text/plain; charset=utf-8", "not found"},
           {"file:///etc/passwd", 404, "text/plain; charset=utf-8", "not found"},
       }) {
    const PageAnswer answer = fetch(dispatcher, c.address);
    EXPECT_FALSE(answer.failure) << c.address;
    EXPECT_EQ(answer.response.status, c.status) << c.address;
    EXPECT_EQ(answer.response.content_type, c.content_type) << c.address;
    EXPECT_EQ(answer.response.body, c.body) << c.address;
  }
}

TEST_F(WindowDispatcherTest, APageThatCannotBeReadIsAFailureInWordsNotAnEmptyDocument) {
  const WindowDispatcher dispatcher(
      config(), [](const std::string&) { return std::string(); }, main.poster());
  std::filesystem::remove(dir / "page/index.html");
  const PageAnswer page = fetch(dispatcher, dispatcher.page_address());
  EXPECT_EQ(page.failure, "The page file " + (dir / "page/index.html") + " could not be read.");
  // Another missing file is an ordinary 404 for the page to cope with.
  const PageAnswer other = fetch(dispatcher, "tavro-app://page/js/gone.js");
  EXPECT_FALSE(other.failure);
  EXPECT_EQ(other.response.status, 404);
}

TEST(WindowNavigation, TheViewShowsThePagesOriginAlone) {
  for (const auto& [address, allowed] : std::vector<std::pair<std::string, bool>>{
           {"tavro-app://page/index.html", true},
           {"tavro-app://page/index.html#settings", true},
           {"tavro-app://pageevil/index.html", false},
           {"tavro-app://other/index.html", false},
           {"file:///home/user/index.html", false},
           {"https://example.com/", false},
           {"about:blank", false},
       }) {
    EXPECT_EQ(WindowDispatcher::may_show(address), allowed) << address;
  }
}

}  // namespace
}  // namespace tavro
