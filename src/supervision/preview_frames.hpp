// The newest picture of the phone's screen as image bytes, for the live preview (GET /frame):
// the screen stream's pictures as they come, or screenshots the program takes at the rate the
// user chose. The page shows the bytes as they are: no Base64, no data URI, no JSON.
//
// Contract:
// - next(after, choice) answers a picture numbered above `after`; or nothing new (no picture,
//   no error) when none came within the wait; or why there is no picture (`error`, in the words
//   the failure came with, "{kind}: {text}" for a failed screenshot as capture_screenshot says
//   it).
// - Numbers: one sequence for both sources, growing while the program runs. A picture is
//   numbered when it is first answered, so every caller sees one number for it, and a number
//   from either source can be passed back.
// - The stream chosen: its newest picture, waiting up to the stream's own wait (a long poll).
//   When the stream cannot be read, or is open but has brought no picture for
//   `timings.silent`, screenshots stand in (the answer's `source` says so) and the stream is
//   tried again `timings.stream_retry` later.
// - Screenshots: one request to WebDriverAgent at a time, begun no sooner than 1/rate after the
//   previous one began, so the rate holds whoever asks. A screenshot taken less than 1/rate ago
//   that is newer than the caller's answers it without a new request. A failure is answered at
//   once and not retried here: the page backs off (the running tool shares WebDriverAgent).
//
// Locking: `mutex_` guards every member below it and is held only to read or publish, never
// across a wait. `shot_mutex_` is held across one screenshot (a network request) and is taken
// before `mutex_`, never while holding it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/wire.hpp"
#include "supervision/stream.hpp"

namespace tavro {

// Where a picture came from: the header X-Frame-Source, and the page's FrameSource.
enum class FrameSource { stream, screenshot };
inline constexpr std::array<WireName<FrameSource>, 2> FRAME_SOURCES{{
    {FrameSource::stream, "stream"},
    {FrameSource::screenshot, "screenshot"},
}};

// What the user chose (stored in the settings): the stream, or screenshots; and the
// screenshots' rate, which is also the rate of screenshots standing in for the stream.
struct PreviewChoice {
  bool stream = true;
  int64_t rate = 2;  // screenshots per second, at least 1
};

struct PreviewPicture {
  uint64_t seq = 0;
  std::shared_ptr<const std::string> bytes;
  const char* content_type = "image/jpeg";  // the stream's are JPEG, screenshots PNG
  FrameSource source = FrameSource::stream;
  double fps = 0;  // the stream's measured rate; 0 for a screenshot
};

struct PreviewAnswer {
  std::optional<PreviewPicture> picture;
  std::optional<std::string> error;
  FrameSource source = FrameSource::stream;  // the source that answered, or failed
  uint64_t seq = 0;                          // the newest number given so far
};

struct PreviewTimings {
  std::chrono::milliseconds silent{3000};         // an open stream without pictures this long
  std::chrono::milliseconds stream_retry{15000};  // screenshots stand in this long
};

class PreviewFrames {
 public:
  // Takes one screenshot: the PNG's bytes. Raises on any failure.
  using Screenshot = std::function<std::string()>;

  PreviewFrames(ScreenStream& stream, Screenshot take, PreviewTimings timings = {});
  PreviewFrames(const PreviewFrames&) = delete;
  PreviewFrames& operator=(const PreviewFrames&) = delete;

  PreviewAnswer next(uint64_t after, const PreviewChoice& choice);

 private:
  using Clock = std::chrono::steady_clock;

  // Nothing when screenshots are to stand in for the stream.
  std::optional<PreviewAnswer> from_stream(uint64_t after);
  PreviewAnswer from_screenshots(uint64_t after, int64_t rate);
  // The held screenshot, when it is newer than `after` and younger than `interval`; with
  // mutex_ held.
  std::optional<PreviewAnswer> recent_shot(uint64_t after, Clock::duration interval) const;

  ScreenStream& stream_;
  const Screenshot take_;
  const PreviewTimings timings_;
  std::mutex shot_mutex_;

  mutable std::mutex mutex_;
  uint64_t seq_ = 0;
  std::optional<PreviewPicture> stream_picture_;  // the stream's picture last answered
  uint64_t stream_seq_ = 0;                       // its number in the stream
  std::optional<Clock::time_point> silent_since_;
  std::optional<Clock::time_point> stream_retry_at_;
  std::optional<PreviewPicture> shot_;  // the newest screenshot
  Clock::time_point shot_taken_{};
  std::optional<Clock::time_point> shot_started_;  // when the last request for one began
};

}  // namespace tavro
