// The live preview's picture sources, one per phone: the phone's screen stream, read from this
// Mac's end of its stream forward, and its preview pictures (preview_frames.hpp), taken from that
// stream or from screenshots of its WebDriverAgent through its WebDriverAgent forward.
//
// Contract:
// - of(id, phone) answers phone `id`'s source, building it when first asked for. `phone` is kept
//   by the source it builds and asked where the phone is at each use (each opening of its stream,
//   each screenshot), so a phone whose ports were edited is reached at its new ones. Phone 1's
//   source reads the rig's ports, 9100 and 8100, as the single phone's always has.
// - Building a source starts nothing. Its stream's reader starts with the first picture asked of
//   it and stops once nobody has asked for StreamTimings::idle_close (the screen stream's own
//   rule), so a reader runs only for a phone whose picture someone is looking at, however many
//   phones are listed.
// - A source lives as long as this object, so a reference to one stays valid (a phone removed
//   from the list keeps its idle source).
// - shutdown() ends every reader and waits for their threads; a source built after it answers
//   that its stream is closed.
//
// Locking: `mutex_` guards only the list of sources and `closed_`. It is held to find or insert
// a source (whose constructor starts no thread) and never while a source is called; a source's
// own locks are its stream's and its frames'. `phone` is called under none of this object's
// locks: by the stream's reader thread before it opens, and by a screenshot under the frames'
// `shot_mutex_` only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/rig.hpp"
#include "supervision/preview_frames.hpp"
#include "supervision/stream.hpp"

namespace tavro {

// Where a phone is now; read at each use.
using PhoneNow = std::function<RigPhone()>;

struct PictureSource {
  PictureSource(const PhoneNow& phone, StreamTimings stream_timings, PreviewTimings timings);
  PictureSource(const PictureSource&) = delete;
  PictureSource& operator=(const PictureSource&) = delete;

  ScreenStream stream;
  PreviewFrames frames;  // reads `stream`, declared before it
};

class PictureSources {
 public:
  explicit PictureSources(StreamTimings stream = {}, PreviewTimings timings = {});
  PictureSources(const PictureSources&) = delete;
  PictureSources& operator=(const PictureSources&) = delete;

  PictureSource& of(const std::string& id, const PhoneNow& phone);
  void shutdown();

 private:
  const StreamTimings stream_timings_;
  const PreviewTimings timings_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::pair<std::string, std::unique_ptr<PictureSource>>> sources_;
};

}  // namespace tavro
