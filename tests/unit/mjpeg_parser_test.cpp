// The MJPEG part splitter on byte strings: pictures whichever way the reads cut them, with and
// without lengths, both readings of a dashed boundary, pictures answered as soon as they are
// whole, and damaged parts skipped without losing their neighbours.
#include "supervision/mjpeg_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.hpp"

namespace tavro {
namespace {

// Three minimal pictures, each made of start and end markers around some text. C's text holds
// "--Boundary", so the bytes inside a picture must not be taken for a delimiter.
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

// Builds one part as a server writes it: the delimiter line, the content type, an optional
// Content-Length with the exact byte count, a blank line, the picture, and two CR LF pairs.
std::string part(const std::string& jpeg, bool length = true) {
  std::string p = "--BoundaryString\r\nContent-type: image/jpg\r\n";
  if (length) p += "Content-Length: " + std::to_string(jpeg.size()) + "\r\n";
  return p + "\r\n" + jpeg + "\r\n\r\n";
}

const std::string CLOSE = "--BoundaryString--\r\n";

struct Case {
  const char* what;
  std::string bytes;
  std::vector<std::string> pictures;
  // damaged is the number of parts the parser has skipped as unusable.
  size_t damaged;
};

// Feeds `bytes` cut into reads of `step` bytes (0: all at once).
std::vector<std::string> split(MjpegParser& parser, const std::string& bytes, size_t step) {
  std::vector<std::string> out;
  // A step of 0 makes n the whole size, so the loop feeds everything once. substr clips the last
  // read when it runs past the end, and empty bytes give no feed at all.
  const size_t n = step == 0 ? bytes.size() : step;
  for (size_t at = 0; at < bytes.size(); at += n) {
    for (std::string& p : parser.feed(std::string_view(bytes).substr(at, n))) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

TEST(MjpegParser, SplitsPartsWhateverTheReads) {
  // Each damaged case is counted once, and the part that follows it is still answered. This holds
  // for a cut-short picture, a length that is not a number, a body that is not a JPEG, a JPEG
  // without its end, and an empty part.
  const Case cases[] = {
      {"parts with lengths", part(A) + part(B) + part(C), {A, B, C}, 0},
      {"parts without lengths",
       part(A, false) + part(B, false) + part(C, false) + CLOSE,
       {A, B, C},
       0},
      {"the last part without a length is answered without waiting for another",
       part(A, false) + part(B, false),
       {A, B},
       0},
      {"bytes after a picture's end marker belong to no picture",
       part(A + "\r\ntrailing words", false) + part(B, false),
       {A, B},
       0},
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
    // A fresh parser runs for each read size, from all at once down to single bytes. The result
    // must therefore not depend on where a read splits a header, a delimiter or a picture.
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
  // cut falls three bytes into B, so the first feed returns only A and B waits for the rest.
  const size_t cut = bytes.find(B) + 3;  // inside the second picture
  EXPECT_EQ(parser.feed(bytes.substr(0, cut)), std::vector<std::string>{A});
  EXPECT_EQ(parser.feed(bytes.substr(cut)), std::vector<std::string>{B});
}

TEST(MjpegParser, APartPastTheSizeLimitIsSkippedAndTheNextOneKept) {
  // big is 2 + 300 + 2 = 304 bytes, past the 100-byte limit the parser below is given, with or
  // without a length header.
  const std::string big = "\xFF\xD8" + std::string(300, 'x') + "\xFF\xD9";
  for (const bool length : {true, false}) {
    SCOPED_TRACE(length ? "with a length" : "without a length");
    MjpegParser parser("BoundaryString", 100);
    // Reads of 16 bytes make the parser cross the limit partway through big rather than in one
    // chunk.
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
      // Which of the two readings of the dashes the stream uses, only the stream tells.
      {"multipart/x-mixed-replace; boundary=--dashed", "--dashed"},
      {"multipart/x-mixed-replace", std::nullopt},
      {"multipart/x-mixed-replace; boundary=", std::nullopt},
      {"image/jpeg", std::nullopt},
      {"", std::nullopt},
  };
  // The parameter name and the media type are matched regardless of case, quotes are removed, and
  // later parameters are ignored. A boundary that is missing or empty gives nullopt.
  for (const auto& c : cases) {
    EXPECT_EQ(mjpeg_boundary(c.type), c.boundary) << c.type;
  }
}

// A picture as cameras and phones save it: a colour profile and an Exif thumbnail before the
// picture's own data, both holding bytes that look like an end marker
// (tests/fixtures/jpeg/make_exif_icc.py writes it).
std::string camera_jpeg() {
  return read_file_or_raise(std::string(TAVRO_FIXTURES) + "/jpeg/exif_icc.jpg");
}

// How a server names its boundary and what it writes before each part.
struct Writing {
  const char* what;
  std::string declared;   // in the Content-Type
  std::string delimiter;  // the line before each part
};

// Writes each picture after the delimiter line with eol endings, with or without Content-Length,
// and then closes the stream with the delimiter followed by "--".
std::string stream_of(const Writing& w, const std::vector<std::string>& pictures, bool length,
                      const std::string& eol) {
  std::string bytes;
  for (const std::string& jpeg : pictures) {
    bytes += w.delimiter + eol + "Content-Type: image/jpeg" + eol;
    if (length) bytes += "Content-Length: " + std::to_string(jpeg.size()) + eol;
    bytes += eol + jpeg + eol;
  }
  return bytes + w.delimiter + "--" + eol;
}

TEST(MjpegParser, EveryWayServersWriteTheStreamGivesEveryPicture) {
  const std::string camera = camera_jpeg();
  const std::vector<std::string> pictures = {camera, A, camera, B};
  // The last two writings declare the same dashed boundary but put different delimiters before
  // each part. A parser built only from the declaration must therefore accept both the extra
  // leading dashes and the declared text as written.
  const Writing writings[] = {
      {"an undashed boundary", "myboundary", "--myboundary"},
      {"a dashed boundary written as the multipart rule says", "--myboundary", "----myboundary"},
      {"a dashed boundary written as declared", "--myboundary", "--myboundary"},
  };
  for (const Writing& w : writings) {
    for (const bool length : {true, false}) {
      for (const std::string eol : {"\r\n", "\n"}) {
        for (const size_t step : {size_t{1}, size_t{4096}}) {
          SCOPED_TRACE(std::string(w.what) + (length ? ", with lengths" : ", without lengths") +
                       (eol == "\n" ? ", LF" : ", CRLF") + ", reads of " + std::to_string(step));
          // As the reader makes it: from the boundary its Content-Type names.
          MjpegParser parser(*mjpeg_boundary("multipart/x-mixed-replace; boundary=" + w.declared));
          EXPECT_EQ(split(parser, stream_of(w, pictures, length, eol), step), pictures);
          EXPECT_EQ(parser.damaged(), 0u);
        }
      }
    }
  }
}

// Without a length, waiting for the next delimiter would answer each picture one late, and a
// screen that stands still would never show its last one.
TEST(MjpegParser, APictureWithoutALengthIsAnsweredWithItsLastByte) {
  const std::string camera = camera_jpeg();
  const std::string bytes = part(camera, false) + part(A, false);
  MjpegParser parser("BoundaryString");
  std::vector<std::string> pictures;
  std::vector<size_t> answered_after;  // bytes fed when each picture came out
  // Feeding one byte at a time and recording the count fed shows exactly when each picture comes
  // out.
  for (size_t fed = 1; fed <= bytes.size(); ++fed) {
    for (std::string& p : parser.feed(std::string_view(bytes).substr(fed - 1, 1))) {
      pictures.push_back(std::move(p));
      answered_after.push_back(fed);
    }
  }
  EXPECT_EQ(pictures, (std::vector<std::string>{camera, A}));
  // camera_end is the position just past the camera picture, before the next delimiter has
  // arrived. The parser must therefore find that end from the picture's own structure, even though
  // end-marker-like bytes appear earlier in the picture.
  const size_t camera_end = bytes.find(camera) + camera.size();
  // a_end closes the final picture, which no delimiter follows, so only its structure can mark it
  // complete.
  const size_t a_end = bytes.rfind(A) + A.size();
  EXPECT_EQ(answered_after, (std::vector<size_t>{camera_end, a_end}));
  EXPECT_EQ(parser.damaged(), 0u);
}

// Prefixes body with two marker bytes and a two-byte big-endian length that counts itself plus the
// body. A 6-byte body gives n = 8, written as 0x00 0x08.
std::string segment(unsigned char marker, const std::string& body) {
  const size_t n = body.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8),
                     static_cast<char>(n & 0xFF)} +
         body;
}

TEST(JpegEnd, FindsTheEndByTheStructureNotByTheFirstEndMarker) {
  const std::string soi = "\xFF\xD8";
  const std::string eoi = "\xFF\xD9";
  // sos is 4 + 6 = 10 bytes, so the stuffed-bytes case ends at 2 + 10 + 13 = 25 and the
  // progressive case at 2 + 10 + 2 + 8 + 10 + 3 + 2 = 37.
  const std::string sos = segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
  const std::string camera = camera_jpeg();
  using Found = JpegEnd::Found;
  const struct {
    const char* what;
    std::string bytes;
    Found found;
    // length is checked only for complete cases, against the size reported by end.length().
    size_t length;  // when complete
  } cases[] = {
      {"a camera's picture with a profile and a thumbnail", camera, Found::complete, camera.size()},
      {"stuffed bytes, restart markers and fill bytes in the coded data",
       soi + sos + std::string("\x12\xFF\x00\x34\xFF\xD0\x56\xFF\xD7\x78\xFF\xFF\xD9", 13),
       Found::complete, 2 + sos.size() + 13},
      {"a progressive picture: tables and a second scan after the first",
       soi + sos + "\x01\x02" + segment(0xC4, std::string("\x10\x00\xFF\xD9", 4)) + sos +
           std::string("\x03\xFF\x00", 3) + eoi,
       Found::complete, 2 + sos.size() + 2 + 8 + sos.size() + 3 + 2},
      {"a comment holding an end marker, fill bytes before a marker",
       soi + segment(0xFE, eoi + "x") + "\xFF\xFF" + sos + "\x01" + eoi, Found::complete,
       2 + 7 + 2 + sos.size() + 1 + 2},
      {"bytes after the end are not the picture's", camera + "\r\n--garbage" + eoi, Found::complete,
       camera.size()},
      {"cut short", camera.substr(0, camera.size() - 1), Found::more, 0},
      {"a picture whose first segment runs past what came",
       soi + std::string("\xFF\xE1\x40\x00", 4) + eoi, Found::more, 0},
      {"not a JPEG", "\x89PNG\r\n\x1A\n" + eoi, Found::not_jpeg, 0},
      {"a segment too short to hold its own length", soi + std::string("\xFF\xE0\x00\x01", 4),
       Found::not_jpeg, 0},
  };
  for (const auto& c : cases) {
    // Each case is scanned once with all its bytes and once growing one byte at a time, with the
    // whole prefix passed on each call.
    for (const size_t step : {size_t{1}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", growing by " + std::to_string(step));
      JpegEnd end;
      Found found = Found::more;
      size_t given = 0;
      // Scanning stops at the first answer other than more, or when no bytes are left to add.
      while (found == Found::more && given < c.bytes.size()) {
        given = std::min(c.bytes.size(), given + step);
        found = end.scan(std::string_view(c.bytes).substr(0, given));
      }
      EXPECT_EQ(found, c.found);
      if (c.found != Found::complete) continue;
      EXPECT_EQ(end.length(), c.length);
      // Known complete with its last byte, not later.
      if (step == 1) {
        // When the input grows one byte per call, given equals the length only if complete is
        // reported the moment the last byte arrives, not one call later.
        EXPECT_EQ(given, c.length);
      }
    }
  }
}

}  // namespace
}  // namespace tavro
