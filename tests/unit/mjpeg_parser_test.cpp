// The MJPEG part splitter on byte strings: pictures whichever way the reads cut them, with and
// without lengths, and damaged parts skipped without losing their neighbours.
#include "supervision/mjpeg_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro {
namespace {

const std::string A =
    "\xFF\xD8"
    "first picture"
    "\xFF\xD9";
const std::string B =
    "\xFF\xD8"
    "second"
    "\xFF\xD9";
const std::string C =
    "\xFF\xD8"
    "third, with --Boundary words"
    "\xFF\xD9";

std::string part(const std::string& jpeg, bool length = true) {
  std::string p = "--BoundaryString\r\nContent-type: image/jpg\r\n";
  if (length) p += "Content-Length: " + std::to_string(jpeg.size()) + "\r\n";
  return p + "\r\n" + jpeg + "\r\n\r\n";
}

// Without a length a picture is known whole only when the next delimiter (or the closing one)
// arrives.
const std::string CLOSE = "--BoundaryString--\r\n";

struct Case {
  const char* what;
  std::string bytes;
  std::vector<std::string> pictures;
  size_t damaged;
};

// Feeds `bytes` cut into reads of `step` bytes (0: all at once).
std::vector<std::string> split(MjpegParser& parser, const std::string& bytes, size_t step) {
  std::vector<std::string> out;
  const size_t n = step == 0 ? bytes.size() : step;
  for (size_t at = 0; at < bytes.size(); at += n) {
    for (std::string& p : parser.feed(std::string_view(bytes).substr(at, n))) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

TEST(MjpegParser, SplitsPartsWhateverTheReads) {
  const Case cases[] = {
      {"parts with lengths", part(A) + part(B) + part(C), {A, B, C}, 0},
      {"parts without lengths",
       part(A, false) + part(B, false) + part(C, false) + CLOSE,
       {A, B, C},
       0},
      {"the last part without a length waits", part(A, false) + part(B, false), {A}, 0},
      {"mixed, after a preamble and with header case and blanks varied",
       "preamble\r\n" + part(A, false) + "--BoundaryString\r\nCONTENT-LENGTH:  " +
           std::to_string(B.size()) + " \r\nX: y\r\n\r\n" + B + "\r\n" + part(C),
       {A, B, C},
       0},
      {"bare line feeds",
       "--BoundaryString\nContent-Length: " + std::to_string(A.size()) + "\n\n" + A + "\n" +
           part(B),
       {A, B},
       0},
      {"the closing delimiter ends nothing early",
       part(A) + "--BoundaryString--\r\n" + part(B),
       {A, B},
       0},
      {"a longer word that starts like the boundary is no delimiter",
       part(A, false) + "--BoundaryStringX\r\n" + part(B),
       {A, B},
       0},
      {"a picture cut short before its length",
       "--BoundaryString\r\nContent-Length: 500\r\n\r\n" + A.substr(0, 5) + "\r\n" + part(B),
       {B},
       1},
      {"a length that is not a number",
       "--BoundaryString\r\nContent-Length: 12a\r\n\r\n" + A + "\r\n" + part(B),
       {B},
       1},
      {"not a JPEG", part("<html>busy</html>") + part(A), {A}, 1},
      {"a JPEG without its end, no length",
       part(A.substr(0, 6), false) + part(B, false) + CLOSE,
       {B},
       1},
      {"an empty part", "--BoundaryString\r\n\r\n" + part(A), {A}, 1},
  };
  for (const Case& c : cases) {
    for (const size_t step : {size_t{0}, size_t{1}, size_t{7}, size_t{64}}) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(step));
      MjpegParser parser("BoundaryString");
      EXPECT_EQ(split(parser, c.bytes, step), c.pictures);
      EXPECT_EQ(parser.damaged(), c.damaged);
    }
  }
}

TEST(MjpegParser, APictureIsAnsweredOnlyOnceWhole) {
  MjpegParser parser("BoundaryString");
  const std::string bytes = part(A) + part(B);
  const size_t cut = bytes.find(B) + 3;  // inside the second picture
  EXPECT_EQ(parser.feed(bytes.substr(0, cut)), std::vector<std::string>{A});
  EXPECT_EQ(parser.feed(bytes.substr(cut)), std::vector<std::string>{B});
}

TEST(MjpegParser, APartPastTheSizeLimitIsSkippedAndTheNextOneKept) {
  const std::string big = "\xFF\xD8" + std::string(300, 'x') + "\xFF\xD9";
  for (const bool length : {true, false}) {
    SCOPED_TRACE(length ? "with a length" : "without a length");
    MjpegParser parser("BoundaryString", 100);
    EXPECT_EQ(split(parser, part(big, length) + part(A, length) + CLOSE, 16),
              std::vector<std::string>{A});
    EXPECT_EQ(parser.damaged(), 1u);
  }
}

TEST(MjpegParser, BoundaryFromContentType) {
  const struct {
    const char* type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/x-mixed-replace; boundary=BoundaryString", "BoundaryString"},
      {"Multipart/X-Mixed-Replace;boundary=\"quoted one\"; charset=x", "quoted one"},
      {"multipart/x-mixed-replace; boundary=--dashed", "dashed"},
      {"multipart/x-mixed-replace", std::nullopt},
      {"multipart/x-mixed-replace; boundary=", std::nullopt},
      {"image/jpeg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mjpeg_boundary(c.type), c.boundary) << c.type;
  }
}

}  // namespace
}  // namespace tavro
