// The window's own scheme on Linux: a real WebKitGTK view under a virtual display loads a page
// whose module script asks the window for /frame, as the preview does, and reports what came
// back through the bridge. The module loading at all shows the page's files served from the
// scheme; the report shows a request that is more than a file answered by the window's handler,
// with its status, type, headers and bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>

#include "base/json_value.hpp"
#include "platform/window.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

constexpr const char* kPage =
    R"(<!doctype html><title>page</title><script type="module" src="js/probe.js"></script>)";

// Fetches the picture, then a file that is not there, and posts both outcomes.
constexpr const char* kProbe = R"(
const picture = await fetch("/frame?after=3");
const bytes = new Uint8Array(await picture.arrayBuffer());
const missing = await fetch("/js/none.js");
window.webkit.messageHandlers.tavro.postMessage(JSON.stringify({
  name: "seen",
  args: [location.href, picture.status, picture.headers.get("Content-Type"),
         picture.headers.get("X-Frame-Seq"), picture.headers.get("X-Frame-Source"),
         Array.from(bytes), missing.status],
}));
)";

TEST(WindowPage, ThePageAndItsPictureComeFromTheWindowsOwnScheme) {
  ASSERT_TRUE(Window::display_available()) << "no display: run under window/with_display.sh";
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "js");
  std::ofstream(dir / "index.html") << kPage;
  std::ofstream(dir / "js/probe.js") << kProbe;

  std::mutex mutex;
  std::optional<std::string> asked;  // the target the handler saw
  std::optional<Json> seen;
  WindowConfig config{"Tavro Control", 400, 300, 200, 150, "#07080b", dir / "index.html", "1.0.0"};
  config.page_requests = [&](const ServerRequest& req) -> std::optional<ServerResponse> {
    if (req.target.rfind("/frame", 0) != 0) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex);
    asked = req.target;
    return ServerResponse{200,
                          "image/png",
                          {{"X-Frame-Seq", "4"}, {"X-Frame-Source", "screenshot"}},
                          {"\x89PNG\0!", 6}};
  };
  Window window(
      config,
      [&](const std::string& message) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen = Json::parse(message);
        }
        ::kill(::getpid(), SIGTERM);  // closes the window the ordinary way
        return std::string("{\"ok\":true}");
      },
      [] {});
  window.run();

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_TRUE(seen) << "the page never reported: its module did not load from the scheme";
  EXPECT_EQ((*seen)["name"], "seen");
  const Json& a = (*seen)["args"];
  EXPECT_EQ(a[0], "tavro-app://page/index.html");
  EXPECT_EQ(a[1], 200);
  EXPECT_EQ(a[2], "image/png");
  EXPECT_EQ(a[3], "4");
  EXPECT_EQ(a[4], "screenshot");
  EXPECT_EQ(a[5], Json::array({0x89, 'P', 'N', 'G', 0, '!'}))
      << "the bytes as the handler gave them";
  EXPECT_EQ(a[6], 404);
  EXPECT_EQ(asked, "/frame?after=3");
}

}  // namespace
}  // namespace tavro
