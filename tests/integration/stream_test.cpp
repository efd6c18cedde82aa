// The screen stream's one reader against a real MJPEG server on a free port: the long poll, the
// idle close and reopen, the failures in the user's words, and that reading the stream asks
// nothing else of the phone.
#include "supervision/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "support/mjpeg_server.hpp"
#include "support/wait.hpp"

namespace tavro {
namespace {

using testing::eventually;
using testing::MjpegServer;
using namespace std::chrono_literals;

constexpr const char* PREFIX = "data:image/jpeg;base64,";

// Short periods, so a test waits on states rather than on the product's seconds.
StreamTimings quick() {
  StreamTimings t;
  t.wait = 300ms;
  t.idle_close = 10s;
  t.connect = 2s;
  t.stall = 10s;
  t.rate_window = 3s;
  return t;
}

// The picture a frame carries, decoded back from its data URI.
std::string picture_of(const StreamFrame& f) {
  EXPECT_TRUE(f.frame.has_value());
  if (!f.frame || f.frame->rfind(PREFIX, 0) != 0) return "";
  return base64_decode(f.frame->substr(std::string(PREFIX).size()));
}

// Calls until a picture comes; the first calls may find the stream still opening.
StreamFrame first_frame(ScreenStream& stream, uint64_t after = 0) {
  StreamFrame f;
  for (int tries = 0; tries < 50 && !f.frame; ++tries) {
    f = stream.next_frame(after);
    if (f.error) break;
  }
  return f;
}

TEST(ScreenStream, LongPollAnswersEachNewerPictureAndTheRate) {
  MjpegServer server({});
  ScreenStream stream(server.url(), quick());
  StreamFrame f = first_frame(stream);
  ASSERT_FALSE(f.error) << *f.error;
  ASSERT_TRUE(f.frame);
  EXPECT_EQ(picture_of(f), MjpegServer::picture(f.seq, 0));
  // Each call passes back the last number it saw and gets a newer picture.
  for (int i = 0; i < 5; ++i) {
    const uint64_t before = f.seq;
    f = stream.next_frame(before);
    ASSERT_FALSE(f.error) << *f.error;
    ASSERT_TRUE(f.frame) << "no picture after " << before;
    EXPECT_GT(f.seq, before);
    EXPECT_EQ(picture_of(f), MjpegServer::picture(f.seq, 0));
  }
  EXPECT_GT(f.fps, 0);
}

// Servers write the boundary's dashes two ways, and not all of them say how long a part is.
TEST(ScreenStream, EveryWayServersWriteTheStreamShowsPictures) {
  const struct {
    const char* what;
    std::string boundary;
    std::string delimiter;
  } writings[] = {
      {"an undashed boundary", "myboundary", "--myboundary"},
      {"a dashed boundary written as the multipart rule says", "--myboundary", "----myboundary"},
      {"a dashed boundary written as declared", "--myboundary", "--myboundary"},
  };
  for (const auto& w : writings) {
    for (const bool length : {true, false}) {
      SCOPED_TRACE(std::string(w.what) + (length ? ", with lengths" : ", without lengths"));
      MjpegServer server(
          {.content_length = length, .boundary = w.boundary, .delimiter = w.delimiter});
      ScreenStream stream(server.url(), quick());
      StreamFrame f = first_frame(stream);
      ASSERT_FALSE(f.error) << *f.error;
      ASSERT_TRUE(f.frame);
      EXPECT_EQ(picture_of(f), MjpegServer::picture(f.seq, 0));
      f = stream.next_frame(f.seq);
      ASSERT_TRUE(f.frame);
      EXPECT_EQ(picture_of(f), MjpegServer::picture(f.seq, 0));
      EXPECT_FALSE(f.problem);
    }
  }
}

// The screen stands still: the last picture sent is the one shown, with or without a length.
TEST(ScreenStream, NothingNewerWaitsTheFullPeriodThenAnswersNoPicture) {
  for (const bool length : {true, false}) {
    SCOPED_TRACE(length ? "with lengths" : "without lengths");
    MjpegServer server({.content_length = length});
    ScreenStream stream(server.url(), quick());
    const StreamFrame f = first_frame(stream);
    ASSERT_TRUE(f.frame);
    server.hold(true);
    // Whatever was in flight when the hold began arrives first.
    const uint64_t sent = server.pictures_sent();
    ASSERT_TRUE(eventually([&] { return stream.next_frame(0).seq == sent; }))
        << "the last picture sent was never shown";

    const auto started = std::chrono::steady_clock::now();
    const StreamFrame none = stream.next_frame(sent);
    EXPECT_GE(std::chrono::steady_clock::now() - started, quick().wait);
    EXPECT_FALSE(none.error);
    EXPECT_FALSE(none.frame);
    EXPECT_FALSE(none.problem);
    EXPECT_EQ(none.seq, sent);

    // Pictures again: the newest one answers the same question (on a busy machine more than one
    // may have come before the question is asked).
    server.hold(false);
    const StreamFrame next = stream.next_frame(sent);
    ASSERT_TRUE(next.frame);
    EXPECT_GT(next.seq, sent);
    EXPECT_EQ(picture_of(next), MjpegServer::picture(next.seq, 0));
  }
}

// Bytes keep coming but none of them is a picture: the connection is fine, the format is not.
TEST(ScreenStream, BytesWithoutPicturesAreToldAsAProblem) {
  MjpegServer server({.jpeg = false});
  StreamTimings t = quick();
  t.no_picture = 1s;  // longer than a call waits, so the first call is surely too early
  ScreenStream stream(server.url(), t);
  StreamFrame f = stream.next_frame(0);
  EXPECT_FALSE(f.problem) << "told before the stream had its time";
  ASSERT_TRUE(eventually([&] {
    f = stream.next_frame(0);
    return f.problem.has_value() || f.error.has_value();
  }));
  EXPECT_FALSE(f.error) << *f.error;
  EXPECT_FALSE(f.frame);
  EXPECT_EQ(f.seq, 0U);
  EXPECT_EQ(f.problem.value_or(""),
            "The stream sends data but no pictures \u2014 its format is not one this panel "
            "reads.");
  EXPECT_TRUE(stream.reading());
  EXPECT_GT(server.pictures_sent(), 1U);
}

TEST(ScreenStream, ClosesWhenCallsStopAndReopensOnTheNextCall) {
  MjpegServer server({});
  StreamTimings t = quick();
  t.idle_close = 200ms;
  ScreenStream stream(server.url(), t);
  const StreamFrame f = first_frame(stream);
  ASSERT_TRUE(f.frame);
  ASSERT_TRUE(eventually([&] { return server.streams_open() == 0 && !stream.reading(); }));
  EXPECT_EQ(server.streams_opened(), 1);

  // A picture from before the close is not answered as if it were current.
  const StreamFrame again = first_frame(stream, 0);
  ASSERT_FALSE(again.error) << *again.error;
  ASSERT_TRUE(again.frame);
  EXPECT_GT(again.seq, f.seq);
  EXPECT_EQ(server.streams_opened(), 2);
}

TEST(ScreenStream, ManyCallersShareOneReaderAndNoScreenshotIsAsked) {
  MjpegServer server({});
  ScreenStream stream(server.url(), quick());
  std::atomic<int> pictures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      uint64_t seen = 0;
      for (int i = 0; i < 10; ++i) {
        const StreamFrame f = stream.next_frame(seen);
        if (f.frame) ++pictures, seen = f.seq;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_GT(pictures.load(), 0);
  EXPECT_EQ(server.streams_opened(), 1);
  EXPECT_EQ(server.requests("/"), 1);
  EXPECT_EQ(server.requests("/screenshot"), 0);
}

// Calls until one reports a failure: a call may end its wait before the attempt it started
// does; the attempt's end answers a later call.
StreamFrame failed_call(ScreenStream& stream) {
  StreamFrame f = stream.next_frame(0);
  for (int tries = 0; tries < 50 && !f.error; ++tries) f = stream.next_frame(0);
  return f;
}

// A port that refuses connections: bound, never listening, so nothing else can take it.
struct RefusingPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  RefusingPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
};

TEST(ScreenStream, AStreamThatCannotBeReadIsReportedInTheUsersWords) {
  MjpegServer hangs_up({.mode = MjpegServer::Mode::hang_up});
  MjpegServer not_found({.mode = MjpegServer::Mode::not_found});
  RefusingPort refusing;
  const std::string refused_port = std::to_string(refusing.port);
  const struct {
    const char* what;
    std::string url;
    std::string error;
  } cases[] = {
      {"nothing listens", "http://127.0.0.1:" + refused_port,
       "The phone's screen stream isn't reachable on port " + refused_port +
           " — start the phone link first."},
      {"the forward hangs up", hangs_up.url(),
       "The phone's screen stream isn't reachable on port " + std::to_string(hangs_up.port()) +
           " — start the phone link first."},
      {"no pictures there", not_found.url(),
       "The phone's screen stream on port " + std::to_string(not_found.port()) +
           " answered without pictures (HTTP 404)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenStream stream(c.url, quick());
    const StreamFrame f = failed_call(stream);
    ASSERT_TRUE(f.error);
    EXPECT_EQ(*f.error, c.error);
    EXPECT_FALSE(f.frame);
    // The next call tries afresh rather than repeating an old failure.
    EXPECT_EQ(failed_call(stream).error.value_or(""), c.error);
  }
  EXPECT_GE(hangs_up.requests("/"), 2);
  EXPECT_GE(not_found.requests("/"), 2);
}

TEST(ScreenStream, ShutdownEndsTheReaderAndLaterCallsAnswerClosed) {
  MjpegServer server({});
  ScreenStream stream(server.url(), quick());
  ASSERT_TRUE(first_frame(stream).frame);
  stream.shutdown();
  EXPECT_FALSE(stream.reading());
  EXPECT_TRUE(eventually([&] { return server.streams_open() == 0; }));
  EXPECT_EQ(stream.next_frame(0).error.value_or(""), "The phone's screen stream is closed.");
  EXPECT_EQ(server.streams_opened(), 1);
  stream.shutdown();  // a second time changes nothing
}

}  // namespace
}  // namespace tavro
