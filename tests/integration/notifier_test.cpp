// The desktop notifier against a notification service of the test's own, and against dunst, a
// real notification daemon, on a private session bus (the test runs under dbus-run-session with
// a bus that can start no other service) and a display of its own.
#include "platform/notifier.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <cstdlib>

#include "base/json_value.hpp"
#include "platform/process.hpp"
#include "support/notification_listener.hpp"
#include "support/wait.hpp"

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
  testing::NotificationListener service(testing::ServiceOptions{.click = true});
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
  EXPECT_EQ(notifier.refusal(), std::nullopt) << "no one to ask is not a refusal";
}

// A service that will not show this program's notifications answers with an error: its words
// are the refusal the Settings panel shows, until the service takes one again (the user allowed
// them).
TEST(Notifier, AServiceThatRefusesIsHeardInItsOwnWordsUntilItTakesOneAgain) {
  testing::NotificationListener service(testing::ServiceOptions{
      .refuse_first = "Notifications are not allowed for this application"});
  ASSERT_EQ(service.line(0), "ready");
  DesktopNotifier notifier("Tavro Control");
  EXPECT_EQ(notifier.refusal(), std::nullopt) << "nothing said before the first notification";
  EXPECT_FALSE(notifier.show("Poster failed", "It exited with code 1.", [] {}));
  EXPECT_EQ(service.line(1), "refused");
  EXPECT_EQ(notifier.refusal(), "Notifications are not allowed for this application");
  EXPECT_TRUE(notifier.show("Poster failed", "It exited with code 1.", [] {}));
  EXPECT_EQ(Json::parse(service.line(2))["summary"], "Poster failed");
  EXPECT_EQ(notifier.refusal(), std::nullopt);
}

// A body as a tool reports a failed upload: a Python error in angle brackets, then the backend's
// error page.
const std::string kFailedUpload =
    "Upload failed: <urlopen error [Errno 111] Connection refused> & retry\n"
    "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1></body></html>";
const std::string kFailedUploadWords =
    "Upload failed: <urlopen error [Errno 111] Connection refused> & retry\u2026";

TEST(Notifier, TheBodyIsEscapedOnlyForAServiceThatReadsMarkup) {
  for (const bool markup : {false, true}) {
    SCOPED_TRACE(markup ? "a service that reads markup" : "a service that shows plain text");
    testing::NotificationListener service(testing::ServiceOptions{.markup = markup});
    ASSERT_EQ(service.line(0), "ready");
    DesktopNotifier notifier("Tavro Control");
    ASSERT_TRUE(notifier.show("Poster finished, upload failed", kFailedUpload, [] {}));
    const Json shown = Json::parse(service.line(1));
    // The summary is plain text by the protocol, whatever the service reads in bodies.
    EXPECT_EQ(shown["summary"], "Poster finished, upload failed");
    EXPECT_EQ(shown["body"], markup ? "Upload failed: &lt;urlopen error [Errno 111] Connection "
                                      "refused&gt; &amp; retry\u2026"
                                    : kFailedUploadWords);
  }
}

// A call to dunst's own interface on the bus; null when it failed.
GVariant* call_dunst(GDBusConnection* bus, const char* interface, const char* method) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications",
                                     "/org/freedesktop/Notifications", interface, method, nullptr,
                                     nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

// The text dunst formed for its newest notification (summary and body, as markup), read from its
// history once every notification is closed.
std::string dunst_message(GDBusConnection* bus) {
  if (GVariant* closed = call_dunst(bus, "org.dunstproject.cmd0", "NotificationCloseAll")) {
    g_variant_unref(closed);
  }
  std::string message;
  testing::eventually([&] {
    GVariant* history = call_dunst(bus, "org.dunstproject.cmd0", "NotificationListHistory");
    if (history == nullptr) return false;
    GVariant* entries = g_variant_get_child_value(history, 0);
    if (g_variant_n_children(entries) > 0) {
      GVariant* newest = g_variant_get_child_value(entries, 0);
      GVariant* text = g_variant_lookup_value(newest, "message", G_VARIANT_TYPE_STRING);
      if (text != nullptr) message = g_variant_get_string(text, nullptr), g_variant_unref(text);
      g_variant_unref(newest);
    }
    g_variant_unref(entries);
    g_variant_unref(history);
    return !message.empty();
  });
  return message;
}

// What the screen shows for a markup text: Pango's reading of it, as dunst draws it.
std::string shown_on_screen(const std::string& markup, std::string& error) {
  char* text = nullptr;
  GError* failure = nullptr;
  if (!pango_parse_markup(markup.c_str(), -1, 0, nullptr, &text, nullptr, &failure)) {
    error = failure->message;
    g_error_free(failure);
    return "";
  }
  std::string shown = text;
  g_free(text);
  return shown;
}

// dunst reads bodies as markup: the words of a failed upload reach the screen as they were.
TEST(NotifierWithDunst, TheWordsReachTheScreenAsTheyWere) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "dunst needs a display: run under with_display.sh";
  const auto dunst = find_program("dunst");
  ASSERT_TRUE(dunst) << "dunst is missing: scripts/bootstrap installs it";
  testing::NotificationListener daemon(
      std::vector<std::string>{*dunst, "-config", TAVRO_DUNSTRC, "-verbosity", "info"});
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  ASSERT_TRUE(testing::eventually([&] {
    GVariant* pong = call_dunst(bus, "org.dunstproject.cmd0", "Ping");
    if (pong != nullptr) g_variant_unref(pong);
    return pong != nullptr;
  })) << "dunst never answered on the bus";

  DesktopNotifier notifier("Tavro Control");
  ASSERT_TRUE(notifier.show("Poster finished, upload failed", kFailedUpload, [] {}));
  const std::string message = dunst_message(bus);
  ASSERT_FALSE(message.empty()) << "dunst kept no notification";
  std::string error;
  EXPECT_EQ(shown_on_screen(message, error),
            "Poster finished, upload failed\n" + kFailedUploadWords)
      << "dunst's markup: " << message << "\n"
      << error;
  for (const std::string& line : daemon.lines()) {
    EXPECT_EQ(line.find("Unable to parse markup"), std::string::npos) << line;
  }
  g_object_unref(bus);
}

}  // namespace
}  // namespace tavro
