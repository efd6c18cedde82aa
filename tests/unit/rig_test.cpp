#include "base/rig.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"

namespace tavro {
namespace {

// The addresses are built from the ports; the probes and the preview must still reach exactly
// these.
TEST(Rig, AddressesOnTheForwardedPorts) {
  EXPECT_EQ(wda_status_url(), "http://localhost:8100/status");
  EXPECT_EQ(screenshot_url(), "http://localhost:8100/screenshot");
  EXPECT_EQ(mjpeg_url(), "http://localhost:9100");
}

TEST(DurationWords, WholeMinutesAsMinutesElseSeconds) {
  struct Case {
    long long seconds;
    const char* words;
  } cases[] = {
      {180, "3 minutes"}, {60, "1 minute"}, {90, "90 seconds"},
      {1, "1 second"},    {0, "0 seconds"}, {3600, "60 minutes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(duration_words(std::chrono::seconds(c.seconds)), c.words) << c.seconds;
  }
  EXPECT_EQ(duration_words(WDA_TIMEOUT), "3 minutes");
}

}  // namespace
}  // namespace tavro
