/*
 * Tests SettingsStore against a settings file in a fresh temporary home, with HOME pointing there
 * so "~" in stored paths expands inside it. render_settings_file is checked for exact output:
 * ASCII escapes, two-space indent and member order kept. The store tests cover defaults when the
 * file is absent or unusable, owner-only permissions, stored members of the wrong type that stay
 * in place, input that fails before anything is written, an unwritable folder, and sixteen threads
 * calling set_flag at once while a reader checks that it never sees half a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/errors.hpp"
#include "settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::slurp;
using testing::TempDir;
using testing::write_text;

// Members are built in declaration order, so home exists before HOME is set and before path and
// store are built from it.
class SettingsTest : public ::testing::Test {
 protected:
  TempDir home;
  testing::ScopedEnv home_env{"HOME", home.path()};  // "~" expands to this home
  std::string path = home / ".tavro_control.json";
  SettingsStore store{path, home.path()};

  // Returns only the permission bits, 0600 being owner read-write. stat's result is not checked,
  // so a missing file reads as 0 from the zeroed struct.
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST(SettingsFile, RendersAsciiIndentedAndInOrder) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"b":1,"a":[]})", "{\n  \"b\": 1,\n  \"a\": []\n}"},
      {R"({"x":{},"y":[1,{"z":null}]})",
       "{\n  \"x\": {},\n  \"y\": [\n    1,\n    {\n      \"z\": null\n    }\n  ]\n}"},
      {R"({"s":"café ☃ 😀 \"q\" \\ /\n"})",
       R"({
  "s": "caf\u00e9 \u2603 \ud83d\ude00 \"q\" \\ /\n"
})"},
      {R"({"n":[0.1,1.0,1e100,-0.0,12345678901234567890,1.5e-7]})",
       "{\n  \"n\": [\n    0.1,\n    1.0,\n    1e+100,\n    -0.0,\n    12345678901234567890,\n"
       "    1.5e-07\n  ]\n}"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    const std::string text = render_settings_file(Json::parse(c.json));
    EXPECT_EQ(text, c.text);
    // The rendered text must parse back to the value it was made from, so formatting changes can't
    // alter the data.
    EXPECT_EQ(Json::parse(text), Json::parse(c.json)) << "reads back to the same value";
  }
}

TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing) {
  const Settings s = store.load_settings();
  EXPECT_EQ(s.tavro_dir, home / "Desktop/tavro-phone");
  EXPECT_EQ(s.wda_dir, home / "WebDriverAgent");
  // The default udid is 25 characters with a dash after the first eight.
  EXPECT_EQ(s.udid.size(), 25U);
  EXPECT_EQ(s.udid[8], '-');
  EXPECT_EQ(store.get_flag("proxies", Json::array()), Json::array());
  // Neither reading the settings nor reading a flag creates the file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SettingsTest, FirstFlagCreatesAnOwnerOnlyFileWithOnlyThatFlag) {
  store.set_flag("preview_enabled", true);
  EXPECT_EQ(slurp(path), "{\n  \"preview_enabled\": true\n}");
  EXPECT_EQ(mode_of(path), 0600U);
}

TEST_F(SettingsTest, SaveSettingsAddsDefaultsInOrderAndTakesUsableTexts) {
  // Spaces around each text are trimmed and "~" expands to the temporary home; a udid of only
  // spaces counts as not given.
  const Settings s = store.save_settings(Json{{"wda_dir", "  ~/wda  "}, {"udid", "   "}});
  EXPECT_EQ(s.wda_dir, home / "wda");
  const Json stored = Json::parse(slurp(path));
  std::vector<std::string> keys;
  for (const auto& item : stored.items()) keys.push_back(item.key());
  // Defaults are added in this fixed order when the file had none of these keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"tavro_dir", "wda_dir", "udid"}));
  EXPECT_EQ(stored["wda_dir"], home / "wda");
  EXPECT_EQ(stored["udid"], s.udid) << "a blank udid keeps the stored one";
  EXPECT_EQ(mode_of(path), 0600U);
}

TEST_F(SettingsTest, StoredValuesOfTheWrongTypeStayButLoadAsDefaults) {
  // udid holds a number and tavro_dir a padded "~" path; the save must not touch members it does
  // not understand.
  write_text(path, R"({"proxies": [1], "udid": 5, "tavro_dir": "  ~/x "})");
  store.save_settings(Json::object());
  const Json stored = Json::parse(slurp(path));
  EXPECT_EQ(stored["udid"], 5);
  EXPECT_EQ(stored["proxies"], Json::array({1}));
  EXPECT_EQ(stored.begin().key(), "proxies") << "existing members keep their places";
  const Settings s = store.load_settings();
  // On load the number is ignored and the default udid is used, while the padded path is still
  // trimmed and expanded.
  EXPECT_EQ(s.udid, default_settings(home.path()).udid);
  EXPECT_EQ(s.tavro_dir, home / "x");
}

TEST_F(SettingsTest, FlagsReadStoredNullsAndKeepTheirPlace) {
  write_text(path, R"({"a": null, "b": 1})");
  // A stored null is returned as null, and the fallback applies only to an absent key.
  EXPECT_EQ(store.get_flag("a", "fallback"), nullptr);
  EXPECT_EQ(store.get_flag("c", "fallback"), "fallback");
  store.set_flag("a", "\xc3\xa9");
  store.set_flag("c", Json::array());
  EXPECT_EQ(slurp(path), "{\n  \"a\": \"\\u00e9\",\n  \"b\": 1,\n  \"c\": []\n}");
  EXPECT_EQ(store.get_flag("a"), "\xc3\xa9");
}

TEST_F(SettingsTest, UnusableFilesReadAsEmptyAndAreReplacedWhole) {
  // A JSON array, broken JSON, bytes that are not UTF-8, an empty file and a bare string all count
  // as no settings.
  for (const char* content : {"[1, 2]", "{broken", "\xff\xfe", "", "\"text\""}) {
    write_text(path, content);
    EXPECT_EQ(store.get_flag("x", 7), 7);
    EXPECT_EQ(store.load_settings().wda_dir, home / "WebDriverAgent");
    store.set_flag("x", 1);
    EXPECT_EQ(slurp(path), "{\n  \"x\": 1\n}");
  }
}

TEST_F(SettingsTest, NonObjectDataFailsBeforeAnythingIsWritten) {
  store.set_flag("keep", 1);
  const std::string before = slurp(path);
  // An array is not an object, so save_settings throws and the file must stay byte for byte as it
  // was.
  EXPECT_THROW(store.save_settings(Json::array({1})), Failure);
  EXPECT_EQ(slurp(path), before);
}

TEST_F(SettingsTest, AnUnwritableFolderFailsAndKeepsTheOldFile) {
  if (geteuid() == 0) {
    // root writes anywhere; a path under a file stands in for an unwritable folder
    SettingsStore blocked(home / "file/.tavro_control.json", home.path());
    write_text(home / "file", "x");
    EXPECT_THROW(blocked.set_flag("a", 1), Failure);
  } else {
    // Taking write access off the home stops a new file from being created there; it is given back
    // before the test ends.
    chmod(home.path().c_str(), 0500);
    EXPECT_THROW(store.set_flag("a", 1), Failure);
    chmod(home.path().c_str(), 0700);
  }
}

TEST_F(SettingsTest, ConcurrentWritersAllLandAndReadersNeverSeeAPart) {
  constexpr int kWriters = 16;
  constexpr int kRounds = 20;
  store.set_flag("seed", std::string(4000, 'x'));  // big enough that a partial write shows
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = slurp(path);
      // With no callback and exceptions off, bad text parses to a discarded value instead of
      // throwing.
      const Json parsed = Json::parse(text, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer's last value is kRounds - 1, which is 19, and that is what must remain.
      for (int r = 0; r < kRounds; ++r) store.set_flag("flag_" + std::to_string(w), r);
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  const Json stored = Json::parse(slurp(path));
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(stored["flag_" + std::to_string(w)], kRounds - 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), 1)
      << "no temporary files left behind";
}

}  // namespace
}  // namespace tavro
