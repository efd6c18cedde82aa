/*
 * Keeps one picture source per phone id, each pairing a stream read from the phone's stream port
 * with frames that use that stream and a screenshot capture from its WebDriverAgent port. `of`
 * finds or builds a source under the mutex; `shutdown` marks the set closed and shuts every
 * stream, and sources built afterwards are shut as soon as they are made.
 */
#include "supervision/picture_sources.hpp"

#include "supervision/preview.hpp"

namespace tavro {

// The lambdas call `phone` when they run, so ports are read then, not at construction.
PictureSource::PictureSource(const PhoneNow& phone, StreamTimings stream_timings,
                             PreviewTimings timings)
    : stream([phone] { return mjpeg_url(phone().stream_port); }, stream_timings),
      frames(
          stream, [phone] { return capture_wda_png(screenshot_url(phone().wda_port)); }, timings) {}

PictureSources::PictureSources(StreamTimings stream, PreviewTimings timings)
    : stream_timings_(stream), timings_(timings) {}

PictureSource& PictureSources::of(const std::string& id, const PhoneNow& phone) {
  PictureSource* built = nullptr;
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries are never erased here, so returned references stay valid.
    for (const auto& [known, source] : sources_) {
      if (known == id) return *source;
    }
    auto source = std::make_unique<PictureSource>(phone, stream_timings_, timings_);
    built = source.get();
    sources_.emplace_back(id, std::move(source));
    // Read under the same lock as the insert: a concurrent shutdown either lists this source or is
    // seen here.
    closed = closed_;
  }
  // Built after shutdown: closed like the others, so it never starts a reader.
  if (closed) built->stream.shutdown();
  return *built;
}

void PictureSources::shutdown() {
  std::vector<PictureSource*> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (const auto& [id, source] : sources_) sources.push_back(source.get());
  }
  for (PictureSource* source : sources) source->stream.shutdown();
}

}  // namespace tavro
