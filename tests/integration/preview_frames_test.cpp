// The preview's picture as bytes, from a real MJPEG server on a free port and a screenshot
// function of the test's own: one numbering over both sources, screenshots standing in for a
// stream that fails or falls silent and the stream taken back, and screenshots paced at the
// chosen rate whoever asks.
#include "supervision/preview_frames.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/errors.hpp"
#include "support/mjpeg_server.hpp"
#include "support/wait.hpp"

namespace tavro {
namespace {

using testing::eventually;
using testing::MjpegServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

StreamTimings quick_stream() {
  StreamTimings t;
  t.wait = 300ms;
  t.idle_close = 10s;
  t.connect = 2s;
  t.stall = 10s;
  return t;
}

// Screenshots numbered in their bytes, with the moments each was begun; `fail` makes the next
// ones raise as a refused connection would.
struct Screenshots {
  std::mutex mutex;
  std::vector<Clock::time_point> begun;
  std::atomic<bool> fail{false};

  PreviewFrames::Screenshot taker() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      begun.push_back(Clock::now());
      if (fail) throw os_error("Connection refused");
      return "\x89PNG shot " + std::to_string(begun.size());
    };
  }
  size_t taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return begun.size();
  }
};

const PreviewChoice STREAM{true, 5};

// Asks until a picture comes (the stream may still be opening).
PreviewAnswer picture(PreviewFrames& frames, uint64_t after, const PreviewChoice& choice) {
  PreviewAnswer a;
  for (int tries = 0; tries < 50 && !a.picture && !a.error; ++tries) a = frames.next(after, choice);
  return a;
}

TEST(PreviewFrames, TheStreamsPicturesComeAsBytesWithOneNumberForEveryCaller) {
  MjpegServer server({});
  ScreenStream stream(server.url(), quick_stream());
  Screenshots shots;
  PreviewFrames frames(stream, shots.taker());

  const PreviewAnswer first = picture(frames, 0, STREAM);
  ASSERT_TRUE(first.picture) << first.error.value_or("no picture");
  EXPECT_EQ(first.picture->source, FrameSource::stream);
  EXPECT_STREQ(first.picture->content_type, "image/jpeg");
  EXPECT_EQ(first.picture->bytes->rfind("\xFF\xD8picture ", 0), 0U) << "the JPEG as sent";
  // Another caller without a number gets the newest picture, numbered as for everyone.
  const PreviewAnswer again = frames.next(0, STREAM);
  ASSERT_TRUE(again.picture);
  EXPECT_GE(again.picture->seq, first.picture->seq);
  // Passing a number back waits for a newer picture.
  uint64_t after = again.picture->seq;
  for (int i = 0; i < 3; ++i) {
    const PreviewAnswer next = picture(frames, after, STREAM);
    ASSERT_TRUE(next.picture);
    EXPECT_GT(next.picture->seq, after);
    EXPECT_NE(*next.picture->bytes, *again.picture->bytes);
    after = next.picture->seq;
  }
  EXPECT_EQ(shots.taken(), 0U) << "a screenshot was taken while the stream answered";
}

TEST(PreviewFrames, ScreenshotsStandInForAStreamThatFailsOrFallsSilentUntilItAnswersAgain) {
  MjpegServer server({});
  ScreenStream stream(server.url(), quick_stream());
  Screenshots shots;
  PreviewTimings timings;
  timings.silent = 600ms;
  timings.stream_retry = 1500ms;
  PreviewFrames frames(stream, shots.taker(), timings);

  const PreviewAnswer live = picture(frames, 0, STREAM);
  ASSERT_TRUE(live.picture);
  // Silent: empty answers at first, then screenshots, numbered after the stream's pictures.
  server.hold(true);
  uint64_t after = live.picture->seq;
  PreviewAnswer a;
  while ((a = frames.next(after, STREAM)).picture && a.picture->source == FrameSource::stream) {
    after = a.picture->seq;  // pictures already on their way when the server held
  }
  EXPECT_FALSE(a.error);
  const auto silent_from = Clock::now();
  while (!a.picture) a = frames.next(after, STREAM);
  EXPECT_EQ(a.picture->source, FrameSource::screenshot);
  EXPECT_STREQ(a.picture->content_type, "image/png");
  EXPECT_EQ(*a.picture->bytes, "\x89PNG shot 1");
  EXPECT_GT(a.picture->seq, after);
  EXPECT_GE(Clock::now() - silent_from, timings.silent - quick_stream().wait)
      << "screenshots stood in before the stream had been silent";

  // The stream back: it is tried again once the retry is due, and its pictures stand again.
  server.hold(false);
  after = a.picture->seq;
  ASSERT_TRUE(eventually(
      [&] {
        a = frames.next(after, STREAM);
        if (a.picture) after = a.picture->seq;
        return a.picture && a.picture->source == FrameSource::stream;
      },
      10s));
  EXPECT_GT(a.picture->seq, 1U);

  // The stream gone: screenshots at once, and their failure in capture_screenshot's words.
  server.stop();
  shots.fail = true;
  ASSERT_TRUE(eventually([&] {
    a = frames.next(after, STREAM);
    return a.error.has_value();
  }));
  EXPECT_EQ(a.source, FrameSource::screenshot);
  EXPECT_EQ(*a.error, "OSError: Connection refused");
}

TEST(PreviewFrames, ScreenshotsKeepTheChosenRateAndAFreshOneAnswersEveryCaller) {
  MjpegServer server({});
  ScreenStream stream(server.url(), quick_stream());
  Screenshots shots;
  PreviewFrames frames(stream, shots.taker());
  const PreviewChoice two_a_second{false, 2};

  const PreviewAnswer first = frames.next(0, two_a_second);
  ASSERT_TRUE(first.picture) << first.error.value_or("");
  EXPECT_EQ(first.picture->source, FrameSource::screenshot);
  // Just taken: it answers a second caller too, without another request.
  const PreviewAnswer shared = frames.next(0, two_a_second);
  ASSERT_TRUE(shared.picture);
  EXPECT_EQ(shared.picture->seq, first.picture->seq);
  EXPECT_EQ(shots.taken(), 1U);
  // Callers that have it get newer ones, each begun half a second after the one before.
  uint64_t after = first.picture->seq;
  for (int i = 0; i < 3; ++i) {
    const PreviewAnswer next = frames.next(after, two_a_second);
    ASSERT_TRUE(next.picture);
    EXPECT_GT(next.picture->seq, after);
    after = next.picture->seq;
  }
  std::lock_guard<std::mutex> lock(shots.mutex);
  ASSERT_EQ(shots.begun.size(), 4U);
  for (size_t i = 1; i < shots.begun.size(); ++i) {
    EXPECT_GE(shots.begun[i] - shots.begun[i - 1], 500ms) << "screenshot " << i + 1;
  }
  EXPECT_EQ(server.streams_opened(), 0) << "the stream was read though screenshots were chosen";
}

}  // namespace
}  // namespace tavro
