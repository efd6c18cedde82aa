// The window's notices end to end on Linux: a real GTK window under a virtual display, nobody
// at it (no window manager gives it the focus), and a notification service of the test's own on
// a private session bus. A notice handed over from another thread arrives at the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_value.hpp"
#include "platform/window.hpp"
#include "support/notification_listener.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

TEST(WindowNotice, ANoticeWhileTheWindowIsNotInFrontReachesTheNotificationService) {
  ASSERT_TRUE(Window::display_available()) << "no display: run under window/with_display.sh";
  testing::NotificationListener service;
  ASSERT_EQ(service.line(0), "ready");

  testing::TempDir dir;
  const std::string page = dir.path() + "/page.html";
  std::ofstream(page) << "<!doctype html><title>notice</title><p>notice</p>";
  Window window(
      {"Tavro Control", 400, 300, 200, 150, "#07080b", page, "1.0.0"},
      [](const std::string&) { return std::string("{\"ok\":true}"); }, [] {});
  // From a worker thread, as the program's notices come; then the window is closed the
  // ordinary way, once the service has the notice or has waited long enough.
  std::thread worker([&] {
    window.notify_when_away("Poster failed", "It exited with code 3.");
    service.line(1);
    ::kill(::getpid(), SIGTERM);
  });
  window.run();
  worker.join();

  const std::string shown = service.line(1);
  ASSERT_FALSE(shown.empty()) << "the notification never reached the service";
  const Json notice = Json::parse(shown);
  EXPECT_EQ(notice["app"], "Tavro Control");
  EXPECT_EQ(notice["summary"], "Poster failed");
  EXPECT_EQ(notice["body"], "It exited with code 3.");
}

}  // namespace
}  // namespace tavro
