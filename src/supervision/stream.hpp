// The phone's screen as WebDriverAgent streams it (MJPEG on the forwarded port 9100), for the
// live preview. Reading the stream costs WebDriverAgent's HTTP interface nothing, which the
// running tool shares: no screenshot is asked for while it is read.
//
// Contract:
// - next_frame(after) answers the newest picture whose sequence number is greater than `after`,
//   waiting up to `timings.wait` for one (a long poll). Sequence numbers only grow, across
//   reopened streams too, so a caller passes back the last one it saw.
// - One reader at most: the first call opens the stream on a thread of its own; later calls
//   share it. The reader closes the stream once no call came for `timings.idle_close`, and the
//   next call opens it again. A reader that failed (unreachable, not a picture stream, stalled
//   for `timings.stall`) ends and reports why; the next call tries afresh.
// - A stream that keeps sending bytes but no picture for `timings.no_picture` (a format the
//   parser cannot split) is not a failure of the connection: the reader goes on, and calls that
//   bring no picture say so in `problem`.
// - The stream's address is asked for at each opening, so a phone whose ports were edited is
//   read at its new one (another phone's stream sits at a port of its own on this Mac).
// - shutdown() (also the destructor) ends the reader and waits for its thread; calls after it
//   answer that the stream is closed. The reader notices within one read of the stream, or
//   within `timings.stall` when the stream sends nothing.
//
// Locking: `mutex_` guards every member below it; `changed_` is signalled on each new picture
// and when the reader ends. The reader cuts pictures out outside the lock and takes it only to
// publish (a data URI is encoded by the call that asks for one, outside the lock too); it takes
// no lock after marking itself finished, so joining it under the lock is safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/rig.hpp"

namespace tavro {

struct StreamTimings {
  std::chrono::milliseconds wait{1000};         // the longest a call waits for a new picture
  std::chrono::milliseconds idle_close{5000};   // the stream closes this long after the last call
  std::chrono::milliseconds connect{2000};      // to reach the stream
  std::chrono::milliseconds stall{3000};        // with no byte arriving, the stream is dead
  std::chrono::milliseconds rate_window{3000};  // the pictures the rate is measured over
  std::chrono::milliseconds no_picture{3000};   // bytes without a picture this long: a problem
};

struct StreamFrame {
  // Set when the stream could not be read; the rest is then meaningless. In the user's words.
  std::optional<std::string> error;
  uint64_t seq = 0;  // the newest picture's number (0 before the first)
  // "data:image/jpeg;base64,…" when a picture newer than `after` came; nothing when none did.
  std::optional<std::string> frame;
  // next_picture's answer in place of `frame`: the picture's JPEG bytes, shared, not copied.
  std::shared_ptr<const std::string> picture;
  double fps = 0;  // pictures per second over the last `rate_window`
  // Set, in the user's words, when no picture came and the stream has sent bytes without one
  // for `no_picture`.
  std::optional<std::string> problem;
};

class ScreenStream {
 public:
  // Where the stream is, asked on the reader's thread at each opening, with no lock held.
  using Address = std::function<std::string()>;

  explicit ScreenStream(std::string url = mjpeg_url(), StreamTimings timings = {});
  explicit ScreenStream(Address url, StreamTimings timings = {});
  ~ScreenStream();
  ScreenStream(const ScreenStream&) = delete;
  ScreenStream& operator=(const ScreenStream&) = delete;

  StreamFrame next_frame(uint64_t after);
  // The same wait, answering the picture as its bytes (`picture`) rather than a data URI.
  StreamFrame next_picture(uint64_t after);
  void shutdown();

  // Whether a reader thread runs now (a stream is open or being opened).
  bool reading() const;

 private:
  struct StopReading {};  // thrown from the reader's callback to end the transfer quietly

  void start_reader();  // with mutex_ held
  void read_stream();   // the reader thread's body
  void publish(const std::string& jpeg);
  void note_bytes_without_picture();
  void finish(std::optional<std::string> error);
  bool should_close();
  double rate(std::chrono::steady_clock::time_point now);  // with mutex_ held
  const Address url_;
  const StreamTimings timings_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::thread reader_;
  bool reading_ = false;
  bool stopping_ = false;
  uint64_t seq_ = 0;
  // The JPEG of picture `seq_`, shared with the calls that answer it; none until this stream's
  // first.
  std::shared_ptr<const std::string> latest_;
  std::deque<std::chrono::steady_clock::time_point> arrivals_;
  // When the first bytes came that brought no picture, since the last picture or the opening.
  std::optional<std::chrono::steady_clock::time_point> bytes_without_picture_since_;
  std::optional<std::string> error_;  // why the last reader ended, when it failed
  std::chrono::steady_clock::time_point last_call_;
};

}  // namespace tavro
