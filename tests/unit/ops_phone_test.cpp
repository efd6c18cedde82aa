// The phone area's operations (bridge/ops/phone.cpp) that need no phone: the status's members
// and their order, and the preview's stored source.
#include <gtest/gtest.h>

#include "bridge/operations.hpp"
#include "bridge/result.hpp"
#include "core/api.hpp"
#include "core/version.hpp"
#include "platform/system_words.hpp"
#include "support/temp_dir.hpp"
#include "update/swap_script.hpp"

namespace tavro {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// What the status adds to the Parts' members comes after them, each null or empty when it has
// nothing to say; a version put back is told once.
TEST(PhoneOps, TheStatusAddsItsMembersAfterThePartsAndTellsARollbackOnce) {
  TempDir home;
  ScopedEnv path{"PATH", home.path()};  // no phone tools at all: every probe fails at once
  UpdaterOptions update;
  update.bundle = AppBundle{true, home / "Tavro Control.app"};
  update.temp_dir = home.path();
  Api api{home / ".tavro_control.json", home.path(), {}, {0}, update};
  const auto status = [&] { return call_operation(api, "get_status", Json::array()).result; };

  const Json first = status();
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "phone", "wda", "iproxy", "wda_state", "wda_error", "wda_error_kind",
                "wda_error_line", "setup", "tool", "keep_alive", "notices", "ok", "env_ok", "link",
                "forwards", "phone_last_listed", "backend", "launch", "update_rolled_back"}));
  EXPECT_EQ(first["phone_last_listed"], nullptr) << "the listing never answered";
  EXPECT_EQ(first["backend"], (Json{{"state", "unknown"}, {"at", nullptr}}));
  EXPECT_EQ(first["launch"], (Json{{"running", false}, {"pid", nullptr}, {"since", nullptr}}));
  EXPECT_EQ(first["update_rolled_back"], nullptr);
  // The Notifications panel's words for a system that refuses the window's notifications: the
  // window's notifier tells the reason, the status the sentence; tavro-serve has no window.
  EXPECT_EQ(first["notices"]["refused"], nullptr);
  std::vector<std::string> notice_keys;
  for (const auto& item : first["notices"].items()) notice_keys.push_back(item.key());
  EXPECT_EQ(notice_keys, (std::vector<std::string>{"on", "last", "refused"}));
  std::optional<std::string> reason = "Notifications are not allowed for this application";
  api.notices().set_refusal_source([&reason] { return reason; });
  EXPECT_EQ(status()["notices"]["refused"], notifications_refused_words(*reason));
  reason.reset();
  EXPECT_EQ(status()["notices"]["refused"], nullptr);

  write_text(home / ROLLED_BACK_FILE,
             std::string(R"({"from":")") + VERSION + R"(","to":"99.0.0","at":1765000000.5})");
  EXPECT_EQ(status()["update_rolled_back"],
            (Json{{"from", VERSION}, {"to", "99.0.0"}, {"at", 1765000000.5}}));
  EXPECT_EQ(status()["update_rolled_back"], nullptr);
}

TEST(PhoneOps, ThePreviewSourceIsStoredAndAnUnknownOneChangesNothing) {
  TempDir home;
  Api api{home / ".tavro_control.json", home.path(), {}, {0}};
  const auto call = [&](const std::string& name, std::vector<Json> args = {}) {
    return call_operation(api, name, Json(std::move(args))).result;
  };
  EXPECT_EQ(call("get_preview_source"), (Json{{"ok", true}, {"source", "stream"}}));
  EXPECT_EQ(call("set_preview_source", {"screenshots"}),
            (Json{{"ok", true}, {"source", "screenshots"}}));
  for (const Json& wrong : {Json("video"), Json(1), Json(nullptr)}) {
    const Json refused = call("set_preview_source", {wrong});
    EXPECT_EQ(refused["ok"], false) << wrong;
    EXPECT_NE(refused["error"].get<std::string>().find("nothing was changed"), std::string::npos);
  }
  EXPECT_EQ(call("get_preview_source")["source"], "screenshots");
  // The rate is the screenshots' own and stays where it was.
  EXPECT_EQ(call("get_preview_prefs"), (Json{{"ok", true}, {"enabled", false}, {"rate", 2}}));
  // A stored value the program does not know reads as the stream.
  Json stored = Json::parse(testing::slurp(home / ".tavro_control.json"));
  stored["preview_source"] = "film";
  write_text(home / ".tavro_control.json", stored.dump());
  EXPECT_EQ(call("get_preview_source")["source"], "stream");
}

}  // namespace
}  // namespace tavro
