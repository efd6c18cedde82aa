// Splits an MJPEG stream (a multipart/x-mixed-replace body) into its JPEG pictures, whatever
// way the bytes were cut into reads. Pure: bytes in, pictures out; the reader owns the socket.
//
// Each part is "--BOUNDARY", header lines, a blank line, then the picture. With a
// Content-Length the picture is exactly that many bytes; without one it runs to the next
// boundary. A part whose picture is not a whole JPEG (no start or end marker, a length that
// runs into the next boundary, a length that is not a number, a picture past the size limit)
// is counted as damaged and skipped: the parser picks up again at the next boundary, so one
// bad part never costs more than itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// The boundary named by a Content-Type header such as
// `multipart/x-mixed-replace; boundary=BoundaryString` (quotes and a leading "--" dropped), or
// nothing when the type is not multipart or names no boundary.
std::optional<std::string> mjpeg_boundary(std::string_view content_type);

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
  void finish_part(std::string picture, std::vector<std::string>& out);
  void give_up_part();
  // Where the next delimiter starts in buffer_, or npos. A picture of megabytes comes in many
  // reads: what an earlier call searched is not searched again.
  size_t find_delimiter();
  // Drops the first `n` bytes of buffer_.
  void consume(size_t n);

  std::string delimiter_;  // "--" + boundary
  size_t max_part_;
  std::string buffer_;
  size_t searched_ = 0;  // no delimiter starts in buffer_ before this
  Stage stage_ = Stage::seeking;
  std::optional<size_t> length_;  // the current part's Content-Length
  bool bad_length_ = false;
  size_t damaged_ = 0;
};

}  // namespace tavro
