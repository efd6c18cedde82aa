// GTK sets the process locale from the environment, so on a German or French desktop the C
// library's decimal point is a comma. Numbers the program reads and writes must not notice.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "backend/behaviour_config.hpp"
#include "base/errors.hpp"
#include "base/json_value.hpp"
#include "platform/process.hpp"
#include "settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A comma-decimal locale built into a folder of our own (LOCPATH), so the test does not depend
// on which locales the machine has generated.
class CommaLocale : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv locpath{"LOCPATH", dir.path()};

  void SetUp() override {
    const auto built = run_command({"localedef", "-i", "de_DE", "-f", "UTF-8", dir / "de_DE.UTF-8"},
                                   std::chrono::seconds(60));
    if (built.status != 0 || std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
      GTEST_SKIP() << "no comma-decimal locale can be made here: " << built.output;
    }
    ASSERT_STREQ(std::localeconv()->decimal_point, ",") << "the locale must use a comma";
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(CommaLocale, NumbersReadAndWriteWithAPoint) {
  const Json converted = convert_config_fields({{"dwell_min", "3.5"},
                                                {"swipe_duration_min", " +0.45 "},
                                                {"long_pause_min", "20.5"},
                                                {"swipe_jitter_px", 30.0}});
  EXPECT_EQ(converted["dwell_min"], 3.5);
  EXPECT_EQ(converted["swipe_duration_min"], 0.45);
  EXPECT_EQ(converted["long_pause_min"], 20) << "rounded half to even";
  EXPECT_THROW(convert_config_fields({{"dwell_min", "3,5"}}), Failure)
      << "a comma is no decimal point in a stored setting";
  EXPECT_EQ(format_real(0.45), "0.45");
  EXPECT_EQ(format_real(1e16), "1e+16");
  EXPECT_EQ(json_integer(Json(" -12 ")), -12);

  TempDir home;
  SettingsStore store(home / "settings.json", home.path());
  store.set_flag("preview_rate", 2.5);
  EXPECT_EQ(store.get_flag("preview_rate"), 2.5);
  EXPECT_NE(testing::slurp(home / "settings.json").find("2.5"), std::string::npos);
}

TEST(BehaviourConfig, HugeRealsForIntegerSettingsAreRefused) {
  for (const Json& v : {Json(1e300), Json("1e300"), Json(-9.3e18)}) {
    try {
      convert_config_fields({{"swipe_jitter_px", v}});
      ADD_FAILURE() << v;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "ValueError") << v;
      EXPECT_NE(std::string(f.what()).find("swipe_jitter_px"), std::string::npos) << f.what();
    }
  }
  EXPECT_EQ(convert_config_fields({{"swipe_jitter_px", 9.0e18}})["swipe_jitter_px"],
            int64_t{9000000000000000000});
}

}  // namespace
}  // namespace tavro
