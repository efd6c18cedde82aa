// The desktop notifier against a notification service of the test's own on a private session
// bus (the test runs under dbus-run-session with a bus that can start no other service).
#include "platform/notifier.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include "base/json_value.hpp"
#include "support/notification_listener.hpp"

namespace tavro {
namespace {

// Runs the main loop until `done` or ten seconds have passed.
void run_loop_until(GMainLoop* loop, const bool& done) {
  const guint limit = g_timeout_add_seconds(
      10, [](gpointer l) { return g_main_loop_quit(static_cast<GMainLoop*>(l)), G_SOURCE_REMOVE; },
      loop);
  if (!done) g_main_loop_run(loop);
  g_source_remove(limit);
}

TEST(Notifier, TheServiceGetsTheNotificationAndAClickOnItComesBack) {
  testing::NotificationListener service(/*click=*/true);
  ASSERT_EQ(service.line(0), "ready");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool clicked = false;
  DesktopNotifier notifier("Tavro Control");
  ASSERT_TRUE(notifier.show("Ad finder finished", "The run ended by itself \u2014 12 ads.", [&] {
    clicked = true;
    g_main_loop_quit(loop);
  }));
  run_loop_until(loop, clicked);
  EXPECT_TRUE(clicked) << "the click on the notification never reached the program";
  const Json shown = Json::parse(service.line(1));
  EXPECT_EQ(shown["app"], "Tavro Control");
  EXPECT_EQ(shown["summary"], "Ad finder finished");
  EXPECT_EQ(shown["body"], "The run ended by itself \u2014 12 ads.");
  EXPECT_EQ(shown["actions"][0], "default");
  g_main_loop_unref(loop);
}

TEST(Notifier, WithoutAServiceNothingIsShownAndItSaysSo) {
  DesktopNotifier notifier("Tavro Control");
  EXPECT_FALSE(notifier.show("Poster failed", "It exited with code 1.", [] {}));
}

}  // namespace
}  // namespace tavro
