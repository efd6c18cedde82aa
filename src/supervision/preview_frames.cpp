/*
 * Answers preview pictures from the screen stream or from screenshots, numbering both with the one
 * counter `seq_`. next tries from_stream when the stream is chosen and falls back to
 * from_screenshots whenever it returns nothing. from_stream long-polls the stream outside the
 * lock, tracks how long it has been silent, and sets a retry time before which the stream is
 * skipped. from_screenshots queues callers on `shot_mutex_`, spaces requests 1/rate apart from the
 * previous start, and lets callers share a recent shot through recent_shot.
 */
#include "supervision/preview_frames.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/errors.hpp"

namespace tavro {

PreviewFrames::PreviewFrames(ScreenStream& stream, Screenshot take, PreviewTimings timings)
    : stream_(stream), take_(std::move(take)), timings_(timings) {}

PreviewAnswer PreviewFrames::next(uint64_t after, const PreviewChoice& choice) {
  if (choice.stream) {
    if (auto answer = from_stream(after)) return std::move(*answer);
  }
  // The rate is raised to at least 1 so the interval division never divides by zero; a rate of 0
  // or -3 becomes one screenshot per second.
  return from_screenshots(after, std::max<int64_t>(1, choice.rate));
}

std::optional<PreviewAnswer> PreviewFrames::from_stream(uint64_t after) {
  const auto asked = Clock::now();
  uint64_t stream_after = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // While screenshots stand in, this returns nothing at once, so the stream is not waited on at
    // all until the retry time passes.
    if (stream_retry_at_ && asked < *stream_retry_at_) return std::nullopt;
    // The caller has the stream's last picture: wait for a newer one. Any other number (a
    // screenshot's, an older picture's) asks for the stream's newest.
    if (stream_picture_ && stream_picture_->seq == after) stream_after = stream_seq_;
  }
  StreamFrame frame = stream_.next_picture(stream_after);
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (frame.picture) {
    silent_since_.reset();
    // A stream picture already answered keeps its preview number; only a new stream number takes
    // `++seq_`, so every caller sees the same number for one picture.
    if (!stream_picture_ || frame.seq != stream_seq_) {
      stream_seq_ = frame.seq;
      stream_picture_ = PreviewPicture{++seq_, std::move(frame.picture), "image/jpeg",
                                       FrameSource::stream, frame.fps};
    }
    // The measured rate is refreshed even when the picture is the one already held.
    stream_picture_->fps = frame.fps;
    return PreviewAnswer{stream_picture_, std::nullopt, FrameSource::stream, seq_};
  }
  if (!frame.error) {
    // Silence is timed from the first empty answer's request. With `silent` at 3000 ms, empty
    // answers report "nothing new" until 3 s have passed, and then the code falls through to the
    // retry.
    if (!silent_since_) silent_since_ = asked;
    if (now - *silent_since_ < timings_.silent) {
      return PreviewAnswer{std::nullopt, std::nullopt, FrameSource::stream, seq_};
    }
  }
  // Unreadable, or silent too long: screenshots stand in for a while.
  silent_since_.reset();
  stream_retry_at_ = now + timings_.stream_retry;
  return std::nullopt;
}

std::optional<PreviewAnswer> PreviewFrames::recent_shot(uint64_t after,
                                                        Clock::duration interval) const {
  // A held shot is shared only if it is newer than the caller's number and was taken less than one
  // interval ago.
  if (!shot_ || shot_->seq <= after || Clock::now() - shot_taken_ >= interval) return std::nullopt;
  return PreviewAnswer{shot_, std::nullopt, FrameSource::screenshot, seq_};
}

PreviewAnswer PreviewFrames::from_screenshots(uint64_t after, int64_t rate) {
  // For example, a rate of 2 gives an interval of 500 ms.
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / rate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto shared = recent_shot(after, interval)) return std::move(*shared);
  }
  std::lock_guard<std::mutex> one_at_a_time(shot_mutex_);
  std::optional<Clock::time_point> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken by another caller while this one waited its turn.
    if (auto shared = recent_shot(after, interval)) return std::move(*shared);
    if (shot_started_) due = *shot_started_ + interval;
  }
  // The wait happens with `shot_mutex_` held, so queued callers stay paced. If the previous
  // request began at t and the interval is 500 ms, this one starts at t+500 ms.
  if (due) std::this_thread::sleep_until(*due);
  const auto started = Clock::now();
  PreviewAnswer answer;
  answer.source = FrameSource::screenshot;
  try {
    auto bytes = std::make_shared<const std::string>(take_());
    std::lock_guard<std::mutex> lock(mutex_);
    // `shot_started_` is set on failure too, so a failed request also paces the next one.
    shot_started_ = started;
    shot_ = PreviewPicture{++seq_, std::move(bytes), "image/png", FrameSource::screenshot, 0};
    shot_taken_ = Clock::now();
    answer.picture = shot_;
    answer.seq = seq_;
  } catch (const std::exception& e) {
    const FailureText failure = describe_failure(e);
    std::lock_guard<std::mutex> lock(mutex_);
    shot_started_ = started;
    answer.error = failure.kind + ": " + failure.text;
    answer.seq = seq_;
  }
  return answer;
}

}  // namespace tavro
