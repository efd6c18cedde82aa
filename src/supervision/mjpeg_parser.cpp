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
  // Some servers name the boundary with the dashes that only belong on the delimiter line.
  if (value.rfind("--", 0) == 0) value.remove_prefix(2);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

MjpegParser::MjpegParser(std::string boundary, size_t max_part)
    : delimiter_("--" + std::move(boundary)), max_part_(max_part) {}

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
    // Keep only what could be the start of a delimiter cut by the read.
    if (buffer_.size() >= delimiter_.size()) consume(buffer_.size() - delimiter_.size() + 1);
    return false;
  }
  consume(at);
  const size_t eol = buffer_.find('\n', delimiter_.size());
  if (eol == std::string::npos) return false;
  const std::string_view rest =
      trim_blanks(std::string_view(buffer_).substr(delimiter_.size(), eol - delimiter_.size()));
  if (!rest.empty()) {
    // The closing delimiter ("--BOUNDARY--"), or a longer word that merely starts like one.
    consume(1);
    return true;
  }
  consume(eol + 1);
  stage_ = Stage::headers;
  length_.reset();
  bad_length_ = false;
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
  if (bad_length_ || (length_ && *length_ > max_part_)) {
    give_up_part();
    return true;
  }
  const size_t next = find_delimiter();
  if (length_) {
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
    finish_part(std::move(picture), out);
    return true;
  }
  if (next == std::string::npos) {
    if (buffer_.size() > max_part_) give_up_part();
    return false;
  }
  std::string picture = buffer_.substr(0, next);
  consume(next);
  finish_part(std::move(picture), out);
  return true;
}

void MjpegParser::finish_part(std::string picture, std::vector<std::string>& out) {
  if (whole_jpeg(picture)) {
    out.push_back(std::move(picture));
  } else {
    ++damaged_;
  }
  stage_ = Stage::seeking;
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
