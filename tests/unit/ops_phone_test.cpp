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
  EXPECT_EQ(keys, (std::vector<std::string>{"phone",
                                            "wda",
                                            "iproxy",
                                            "wda_state",
                                            "wda_error",
                                            "wda_error_kind",
                                            "wda_error_line",
                                            "setup",
                                            "tool",
                                            "keep_alive",
                                            "notices",
                                            "ok",
                                            "env_ok",
                                            "link",
                                            "forwards",
                                            "phone_last_listed",
                                            "backend",
                                            "launch",
                                            "update_rolled_back",
                                            "phones"}));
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

// Each listed phone has its entry in the status, with the status's own members for that phone;
// the phone-scoped calls name a phone by its id, refuse one that is not listed, and keep their
// arity.
TEST(PhoneOps, PhoneScopedCallsAndTheStatusOfEachPhone) {
  TempDir home;
  ScopedEnv path{"PATH", home.path()};  // no phone tools at all: every probe fails at once
  Api api{home / ".tavro_control.json", home.path(), {}, {0}};
  const auto call = [&](const std::string& name, std::vector<Json> args = {}) {
    return call_operation(api, name, Json(std::move(args))).result;
  };
  const std::vector<std::string> entry_keys{"id",        "name",           "phone",
                                            "wda",       "iproxy",         "wda_state",
                                            "wda_error", "wda_error_kind", "wda_error_line",
                                            "tool",      "keep_alive",     "link",
                                            "forwards",  "launch",         "phone_last_listed"};
  const auto keys_of = [](const Json& o) {
    std::vector<std::string> keys;
    for (const auto& item : o.items()) keys.push_back(item.key());
    return keys;
  };

  const Json alone = call("get_status");
  ASSERT_EQ(alone["phones"].size(), 1U);
  const Json& first = alone["phones"][0];
  EXPECT_EQ(keys_of(first), entry_keys);
  EXPECT_EQ(first["id"], "1");
  EXPECT_EQ(first["name"], "Phone 1");
  for (const char* member : {"phone", "wda_state", "tool", "keep_alive", "link", "forwards"}) {
    EXPECT_EQ(first[member], alone[member]) << member;
  }

  const Json saved =
      call("save_phone", {Json{{"name", "Bench iPhone"}, {"udid", "00008030-001A2B3C4D5E802E"}}});
  ASSERT_EQ(saved["ok"], true) << saved;
  const std::string two = saved["phone"]["id"];
  EXPECT_EQ(call("set_keep_alive", {true, two}), (Json{{"ok", true}, {"enabled", true}}));
  const Json status = call("get_status");
  ASSERT_EQ(status["phones"].size(), 2U);
  const Json& second = status["phones"][1];
  EXPECT_EQ(keys_of(second), entry_keys);
  EXPECT_EQ(second["id"], two);
  EXPECT_EQ(second["name"], "Bench iPhone");
  EXPECT_EQ(second["tool"], alone["tool"]) << "a tool slot of its own, never used";
  EXPECT_EQ(second["keep_alive"]["on"], true);
  EXPECT_EQ(status["keep_alive"]["on"], false) << "phone 1's switch is its own";
  EXPECT_EQ(status["phones"][0]["keep_alive"]["on"], false);
  EXPECT_EQ(call("get_phones")["phones"][1]["keep_alive"], true) << "stored in the phone's entry";

  const Json no_phone = error_result("There is no phone 7.");
  EXPECT_EQ(call("start_iproxy", {"7"}), no_phone);
  EXPECT_EQ(call("start_wda", {"7"}), no_phone);
  EXPECT_EQ(call("stop_wda", {"7"}), no_phone);
  EXPECT_EQ(call("start_phone_link", {"7"}), no_phone);
  EXPECT_EQ(call("set_keep_alive", {true, "7"}), no_phone);
  EXPECT_EQ(call("stop_tool", {"7"}), no_phone);
  EXPECT_EQ(call("read_log_file", {"debug_frames", 10, "7"}), no_phone);
  EXPECT_EQ(call("get_poster_posts", {40, "7"}), no_phone);
  EXPECT_EQ(call("start_code_grabber", {Json{{"phone", "7"}}}), no_phone);
  EXPECT_EQ(call("get_phones")["phones"].size(), 2U) << "a refusal stores nothing";
  EXPECT_EQ(call("stop_wda", {nullptr}), ok_result()) << "null is phone 1";
  EXPECT_EQ(call("stop_wda", {two}), ok_result());
  EXPECT_EQ(call("stop_wda", {7})["error"], "TypeError: phone must be a text, not number");
  EXPECT_EQ(call("stop_wda", {two, nullptr})["ok"], false) << "no further argument";
  EXPECT_EQ(call("stop_tool", {two, nullptr})["ok"], false) << "no further argument";
  EXPECT_EQ(call("stop_tool", {nullptr}), ok_note("nothing running")) << "null is phone 1";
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
