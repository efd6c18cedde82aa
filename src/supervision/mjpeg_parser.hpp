// Splits an MJPEG stream (a multipart/x-mixed-replace body) into its JPEG pictures, whatever
// way the bytes were cut into reads. Pure: bytes in, pictures out; the reader owns the socket.
//
// Each part is a delimiter line, header lines, a blank line, then the picture. With a
// Content-Length the picture is exactly that many bytes; without one it is answered as soon as
// its JPEG is complete (its end marker, found by reading the JPEG's structure), not when the
// next delimiter comes: when the screen stops changing, its last picture still shows. A part whose
// picture is not a whole JPEG (no start marker, a delimiter before its end, a length that runs
// into the next delimiter, a length that is not a number, a picture past the size limit) is
// counted as damaged and skipped: the parser picks up again at the next delimiter, so one bad
// part never costs more than itself.
//
// The delimiter is "--" and the boundary. A boundary that itself begins with "--" is read two
// ways by servers: some write the delimiter as the multipart rule says ("----name"), others
// write the declared text alone ("--name"). The parser takes whichever the stream's first
// delimiter line shows and keeps to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// The boundary named by a Content-Type header such as
// `multipart/x-mixed-replace; boundary=BoundaryString` (quotes dropped, dashes kept), or
// nothing when the type is not multipart or names no boundary.
std::optional<std::string> mjpeg_boundary(std::string_view content_type);

// Finds where a JPEG ends by its structure: the marker segments are stepped over by their
// lengths (an embedded thumbnail or colour profile holds bytes that look like markers), and only
// in the entropy-coded data after a start of scan is an end-of-image marker looked for. Bytes are
// given as the picture grows; each call reads on from where the last one stopped.
class JpegEnd {
 public:
  enum class Found { more, complete, not_jpeg };
  // `picture` is everything of the picture so far, from its first byte; it only ever grows.
  Found scan(std::string_view picture);
  // The picture's length once complete.
  size_t length() const { return pos_; }

 private:
  enum class Stage { start, marker, entropy };
  Stage stage_ = Stage::start;
  size_t pos_ = 0;  // the next byte to read
};

class MjpegParser {
 public:
  // `max_part` bounds the memory one part may take before it is given up as damaged.
  explicit MjpegParser(std::string boundary, size_t max_part = 16 * 1024 * 1024);

  // Takes the next bytes of the body and returns the pictures they completed, oldest first.
  std::vector<std::string> feed(std::string_view bytes);

  // Parts skipped as damaged so far.
  size_t damaged() const { return damaged_; }

 private:
  enum class Stage { seeking, headers, body };
  // Each step consumes from the front of buffer_; false when it needs more bytes.
  bool seek_boundary();
  bool read_headers();
  bool read_body(std::vector<std::string>& out);
  bool read_sized_body(std::vector<std::string>& out);
  bool read_open_body(std::vector<std::string>& out);
  void give_up_part();
  // Where the next delimiter starts in buffer_, or npos. A picture of megabytes comes in many
  // reads: what an earlier call searched is not searched again.
  size_t find_delimiter();
  // Drops the first `n` bytes of buffer_.
  void consume(size_t n);

  std::string delimiter_;   // "--" + boundary, or the boundary alone (see above)
  bool reading_undecided_;  // a dashed boundary whose stream has shown no delimiter yet
  size_t max_part_;
  std::string buffer_;
  size_t searched_ = 0;  // no delimiter starts in buffer_ before this
  Stage stage_ = Stage::seeking;
  std::optional<size_t> length_;  // the current part's Content-Length
  bool bad_length_ = false;
  JpegEnd jpeg_end_;  // the current part's picture, when it has no length
  size_t damaged_ = 0;
};

}  // namespace tavro
