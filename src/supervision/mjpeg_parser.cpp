#include "supervision/mjpeg_parser.hpp"

#include "base/text.hpp"

namespace tavro {

namespace {

// Header lines of one part are a few dozen bytes; more than this is not a part header.
constexpr size_t MAX_HEADERS = 64 * 1024;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<size_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  size_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// A whole JPEG: the start-of-image marker first and the end-of-image marker last, once the line
// breaks the sender puts between parts are set aside.
bool whole_jpeg(std::string& picture) {
  while (!picture.empty() && (picture.back() == '\r' || picture.back() == '\n')) {
    picture.pop_back();
  }
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(picture[i]); };
  const size_t n = picture.size();
  return n >= 4 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(n - 2) == 0xFF && byte(n - 1) == 0xD9;
}

}  // namespace

std::optional<std::string> mjpeg_boundary(std::string_view content_type) {
  const std::string lower = ascii_lower(std::string(content_type));
  if (lower.rfind("multipart/", 0) != 0) return std::nullopt;
  const size_t key = lower.find("boundary=");
  if (key == std::string::npos) return std::nullopt;
  std::string_view value = content_type.substr(key + 9);
  value = value.substr(0, value.find(';'));
  value = trim_blanks(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

JpegEnd::Found JpegEnd::scan(std::string_view picture) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(picture[i]); };
  for (;;) {
    // A segment's length may point past what has arrived: the position waits there.
    if (pos_ >= picture.size() && stage_ != Stage::start) return Found::more;
    switch (stage_) {
      case Stage::start:
        if (picture.size() < 2) return Found::more;
        if (byte(0) != 0xFF || byte(1) != 0xD8) return Found::not_jpeg;
        pos_ = 2;
        stage_ = Stage::marker;
        break;
      case Stage::marker: {
        // Stray bytes before a marker are skipped, as decoders do.
        const size_t at = picture.find('\xFF', pos_);
        pos_ = at == std::string_view::npos ? picture.size() : at;
        if (pos_ + 1 >= picture.size()) return Found::more;
        const unsigned marker = byte(pos_ + 1);
        if (marker == 0xD9) {
          pos_ += 2;
          return Found::complete;
        }
        if (marker == 0xFF) {  // fill byte before a marker
          ++pos_;
        } else if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
          pos_ += 2;  // no segment follows these
        } else {
          // A segment: the marker, then a length that counts its own two bytes and the body.
          if (pos_ + 4 > picture.size()) return Found::more;
          const size_t length = (size_t{byte(pos_ + 2)} << 8) | byte(pos_ + 3);
          if (length < 2) return Found::not_jpeg;
          pos_ += 2 + length;
          if (marker == 0xDA) stage_ = Stage::entropy;  // start of scan: coded data follows
        }
        break;
      }
      case Stage::entropy: {
        // In coded data 0xFF is followed by a stuffed zero or a restart marker; anything else is
        // a marker that ends the scan (the end of image, or a progressive picture's next tables).
        const size_t at = picture.find('\xFF', pos_);
        pos_ = at == std::string_view::npos ? picture.size() : at;
        if (pos_ + 1 >= picture.size()) return Found::more;
        const unsigned next = byte(pos_ + 1);
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
          pos_ += 2;
        } else if (next == 0xFF) {
          ++pos_;
        } else {
          stage_ = Stage::marker;
        }
        break;
      }
    }
  }
}

MjpegParser::MjpegParser(std::string boundary, size_t max_part)
    : delimiter_(boundary.rfind("--", 0) == 0 ? boundary : "--" + boundary),
      reading_undecided_(boundary.rfind("--", 0) == 0),
      max_part_(max_part) {}

std::vector<std::string> MjpegParser::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<std::string> out;
  for (bool progress = true; progress;) {
    switch (stage_) {
      case Stage::seeking:
        progress = seek_boundary();
        break;
      case Stage::headers:
        progress = read_headers();
        break;
      case Stage::body:
        progress = read_body(out);
        break;
    }
  }
  return out;
}

bool MjpegParser::seek_boundary() {
  const size_t at = find_delimiter();
  if (at == std::string::npos) {
    // Keep only what could be the start of a delimiter cut by the read, with the two dashes
    // that may come before it while the reading is undecided.
    const size_t keep = delimiter_.size() - 1 + (reading_undecided_ ? 2 : 0);
    if (buffer_.size() > keep) consume(buffer_.size() - keep);
    return false;
  }
  // A dashed boundary's first delimiter line shows which reading the stream uses: two more
  // dashes before the declared text are the multipart rule's.
  const bool dashes_before = reading_undecided_ && at >= 2 && buffer_.compare(at - 2, 2, "--") == 0;
  const size_t start = dashes_before ? at - 2 : at;
  consume(start);
  const size_t line_end = at - start + delimiter_.size();
  const size_t eol = buffer_.find('\n', line_end);
  if (eol == std::string::npos) return false;
  const std::string_view rest =
      trim_blanks(std::string_view(buffer_).substr(line_end, eol - line_end));
  if (!rest.empty()) {
    // The closing delimiter ("--BOUNDARY--"), or a longer word that merely starts like one.
    consume(at - start + 1);
    return true;
  }
  if (reading_undecided_) {
    if (dashes_before) delimiter_.insert(0, "--");
    reading_undecided_ = false;
  }
  consume(eol + 1);
  stage_ = Stage::headers;
  length_.reset();
  bad_length_ = false;
  jpeg_end_ = JpegEnd{};
  return true;
}

bool MjpegParser::read_headers() {
  const size_t eol = buffer_.find('\n');
  if (eol == std::string::npos) {
    if (buffer_.size() > MAX_HEADERS) give_up_part();
    return false;
  }
  const std::string_view line = trim_blanks(std::string_view(buffer_).substr(0, eol));
  if (line.empty()) {
    stage_ = Stage::body;
  } else if (line.rfind(delimiter_, 0) == 0) {
    // A part that ended inside its headers: the next one starts here.
    ++damaged_;
    stage_ = Stage::seeking;
    return true;  // the delimiter stays for seek_boundary
  } else if (const size_t colon = line.find(':');
             colon != std::string_view::npos &&
             ascii_lower(std::string(line.substr(0, colon))) == "content-length") {
    length_ = parse_length(trim_blanks(line.substr(colon + 1)));
    bad_length_ = !length_;
  }
  consume(eol + 1);
  return true;
}

bool MjpegParser::read_body(std::vector<std::string>& out) {
  return length_ || bad_length_ ? read_sized_body(out) : read_open_body(out);
}

bool MjpegParser::read_sized_body(std::vector<std::string>& out) {
  if (bad_length_ || *length_ > max_part_) {
    give_up_part();
    return true;
  }
  const size_t next = find_delimiter();
  // A delimiter inside the promised length: the sender cut this picture short.
  if (next != std::string::npos && next < *length_) {
    consume(next);
    ++damaged_;
    stage_ = Stage::seeking;
    return true;
  }
  if (buffer_.size() < *length_) return false;
  std::string picture = buffer_.substr(0, *length_);
  consume(*length_);
  if (whole_jpeg(picture)) {
    out.push_back(std::move(picture));
  } else {
    ++damaged_;
  }
  stage_ = Stage::seeking;
  return true;
}

bool MjpegParser::read_open_body(std::vector<std::string>& out) {
  const size_t next = find_delimiter();
  // The picture must be complete before the next delimiter, which ends its part.
  switch (jpeg_end_.scan(std::string_view(buffer_).substr(0, next))) {
    case JpegEnd::Found::complete:
      out.push_back(buffer_.substr(0, jpeg_end_.length()));
      consume(jpeg_end_.length());
      // What is left of the part (the line break before the next delimiter) is dropped.
      stage_ = Stage::seeking;
      return true;
    case JpegEnd::Found::not_jpeg:
      give_up_part();
      return true;
    case JpegEnd::Found::more:
      break;
  }
  if (next != std::string::npos) {
    consume(next);
    give_up_part();
    return true;
  }
  if (buffer_.size() > max_part_) {
    give_up_part();
    return true;
  }
  return false;
}

size_t MjpegParser::find_delimiter() {
  const size_t at = buffer_.find(delimiter_, searched_);
  if (at != std::string::npos) {
    searched_ = at;
  } else if (buffer_.size() >= delimiter_.size()) {
    searched_ = buffer_.size() - delimiter_.size() + 1;
  }
  return at;
}

void MjpegParser::consume(size_t n) {
  buffer_.erase(0, n);
  searched_ = searched_ > n ? searched_ - n : 0;
}

void MjpegParser::give_up_part() {
  // Seeking drops what was kept up to the next delimiter, which may already be here.
  ++damaged_;
  stage_ = Stage::seeking;
}

}  // namespace tavro
