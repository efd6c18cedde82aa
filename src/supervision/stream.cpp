/*
 * Turns an MJPEG HTTP stream into numbered pictures for long-polling callers. A call to
 * next_picture or next_frame starts the reader thread if none runs, then waits on `changed_` for a
 * sequence number different from the caller's. The reader splits each chunk into JPEGs, publishes
 * each one under `mutex_` with its arrival time, and records why it stopped through finish. It
 * quits once should_close sees shutdown or sees no call for `idle_close`, and the next call starts
 * a fresh reader.
 */
#include "supervision/stream.hpp"

#include "base/base64.hpp"
#include "base/errors.hpp"
#include "platform/http_client.hpp"
#include "supervision/mjpeg_parser.hpp"

namespace tavro {

namespace {

using Clock = std::chrono::steady_clock;

std::string jpeg_data_uri(const std::string& base64) {
  constexpr std::string_view prefix = "data:image/jpeg;base64,";
  std::string uri;
  // One allocation holds the prefix and the Base64 text.
  uri.reserve(prefix.size() + base64.size());
  uri.append(prefix).append(base64);
  return uri;
}

// The port the stream's address names, for the user's words: "9100" for http://localhost:9100.
std::string port_of(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t path = url.find('/', host);
  const std::string authority = url.substr(host, path == std::string::npos ? path : path - host);
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return url.rfind("https", 0) == 0 ? "443" : "80";
  return authority.substr(colon + 1);
}

// The user's words for a stream nothing answers on.
std::string unreachable_words(const std::string& url) {
  return "The phone's screen stream isn't reachable on port " + port_of(url) +
         " — start the phone link first.";
}

}  // namespace

ScreenStream::ScreenStream(std::string url, StreamTimings timings)
    : ScreenStream([url = std::move(url)] { return url; }, timings) {}

ScreenStream::ScreenStream(Address url, StreamTimings timings)
    : url_(std::move(url)), timings_(timings) {}

ScreenStream::~ScreenStream() {
  // The reader thread's callbacks use `this`, so it must be joined before the members go away.
  shutdown();
}

StreamFrame ScreenStream::next_frame(uint64_t after) {
  StreamFrame answer = next_picture(after);
  // Outside the lock: at full size a picture's Base64 is megabytes, and the reader waits for no
  // copy of it.
  if (answer.picture) answer.frame = jpeg_data_uri(base64_encode(*answer.picture));
  answer.picture.reset();
  return answer;
}

StreamFrame ScreenStream::next_picture(uint64_t after) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return StreamFrame{"The phone's screen stream is closed.", seq_, std::nullopt, 0};
  // Each call pushes back the idle deadline that should_close checks.
  last_call_ = Clock::now();
  if (!reading_) start_reader();
  // A number this stream never gave (an earlier run's) counts as older than any picture.
  const auto fresh = [&] { return latest_ != nullptr && seq_ != after; };
  // The wait ends early on shutdown, when the reader ends, or on a fresh picture; otherwise it
  // gives up after `timings_.wait` and the answer carries no picture.
  changed_.wait_for(lock, timings_.wait, [&] { return stopping_ || !reading_ || fresh(); });
  StreamFrame answer;
  answer.seq = seq_;
  answer.fps = rate(Clock::now());
  std::shared_ptr<const std::string> picture;
  // A fresh picture wins over everything else; an error is reported only once the reader has ended
  // with nothing new.
  if (fresh()) {
    picture = latest_;
  } else if (!reading_) {
    answer.error = error_.value_or("The phone's screen stream is closed.");
  } else if (bytes_without_picture_since_ &&
             Clock::now() - *bytes_without_picture_since_ >= timings_.no_picture) {
    answer.problem =
        "The stream sends data but no pictures — its format is not one this panel reads.";
  }
  answer.picture = std::move(picture);
  return answer;
}

void ScreenStream::shutdown() {
  std::thread reader;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // The thread is taken out under the lock but joined outside it, because the reader locks in
    // finish and should_close.
    reader = std::move(reader_);
  }
  changed_.notify_all();
  if (reader.joinable()) reader.join();
}

bool ScreenStream::reading() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reading_;
}

void ScreenStream::start_reader() {
  // A previous reader has marked itself finished and takes no lock after that: joining it here
  // cannot wait on us.
  if (reader_.joinable()) reader_.join();
  // seq_ is not reset, so numbers keep growing across openings.
  reading_ = true;
  error_.reset();
  latest_.reset();  // a picture from before the stream closed is no longer the phone's screen
  arrivals_.clear();
  bytes_without_picture_since_.reset();
  reader_ = std::thread([this] { read_stream(); });
}

void ScreenStream::read_stream() {
  std::optional<MjpegParser> parser;
  const std::string url = url_();
  HttpRequest request;
  request.url = url;
  request.connect_timeout = timings_.connect;
  // A stalled stream is detected through idle_timeout instead.
  request.timeout = std::chrono::milliseconds(0);  // a stream has no end to wait for
  request.idle_timeout = timings_.stall;
  HttpStream stream;
  stream.on_head = [&](const HttpResponse& head) {
    const auto boundary = mjpeg_boundary(head.header("content-type").value_or(""));
    // A non-2xx status or a response that is not multipart ends the reader through the Failure
    // handler below, which keeps this message.
    if (head.status < 200 || head.status > 299 || !boundary) {
      throw Failure("StreamError", "The phone's screen stream on port " + port_of(url) +
                                       " answered without pictures (HTTP " +
                                       std::to_string(head.status) + ").");
    }
    // The parser is built per response, with that response's boundary.
    parser.emplace(*boundary);
    return true;
  };
  stream.on_chunk = [&](std::string_view chunk) {
    const std::vector<std::string> pictures = parser->feed(chunk);
    for (const std::string& jpeg : pictures) publish(jpeg);
    // Only the first picture-less chunk starts the timer, and publish clears it.
    if (pictures.empty()) note_bytes_without_picture();
    // The close check after every chunk lets shutdown or idleness end the transfer within one
    // read.
    if (should_close()) throw StopReading{};
  };
  try {
    http_stream(request, stream);
    // A normal return means the server closed the stream.
    finish("The phone's screen stream on port " + port_of(url) +
           " ended — WebDriverAgent may have stopped.");
  } catch (const StopReading&) {
    // Closing for idleness or shutdown is no failure, so the next call simply reopens.
    finish(std::nullopt);
  } catch (const TransportError& e) {
    finish(e.timed_out()
               ? "The phone's screen stream on port " + port_of(url) + " stopped sending pictures."
               : unreachable_words(url));
  } catch (const Failure& e) {
    finish(e.what());
  } catch (const std::exception&) {
    finish(unreachable_words(url));
  }
}

void ScreenStream::publish(const std::string& jpeg) {
  // The copy is made before locking, so the lock is held only briefly.
  auto picture = std::make_shared<const std::string>(jpeg);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++seq_;
    latest_ = std::move(picture);
    arrivals_.push_back(Clock::now());
    rate(arrivals_.back());  // drops what fell out of the window, whether or not anyone asks
    bytes_without_picture_since_.reset();
  }
  changed_.notify_all();
}

void ScreenStream::note_bytes_without_picture() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!bytes_without_picture_since_) bytes_without_picture_since_ = Clock::now();
}

void ScreenStream::finish(std::optional<std::string> error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // reading_ turns false before the notify, so waiters see the end; the reader takes no lock
    // after this.
    reading_ = false;
    error_ = std::move(error);
  }
  changed_.notify_all();
}

bool ScreenStream::should_close() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_ || Clock::now() - last_call_ > timings_.idle_close;
}

double ScreenStream::rate(Clock::time_point now) {
  // With `rate_window` at 3000 ms, arrivals more than 3 s before `now` are dropped.
  while (!arrivals_.empty() && now - arrivals_.front() > timings_.rate_window) {
    arrivals_.pop_front();
  }
  if (arrivals_.size() < 2) return 0;
  const std::chrono::duration<double> span = arrivals_.back() - arrivals_.front();
  // Arrivals at 0, 1 and 2 s give 2 intervals over 2 s, which is 1 picture per second.
  return span.count() > 0 ? static_cast<double>(arrivals_.size() - 1) / span.count() : 0;
}

}  // namespace tavro
