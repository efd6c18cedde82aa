/*
 * Works on UTF-8 byte strings through one decoder, utf8_sequence, whose tight second-byte bounds
 * reject overlong forms, surrogates and code points above U+10FFFF. trim, invalid_utf8_at and
 * repair_utf8 all walk text through it, and repair_utf8 asks broken_prefix how many bytes one
 * U+FFFD should replace. LineSplitter carries the unfinished line and a pending CR across feed
 * calls and repairs each line as it emits it. split_lines is one feed followed by one finish.
 */
#include "base/text.hpp"

#include <cstdint>

namespace tavro {

namespace {

// True for tab through CR, the separators 0x1C–0x1F, space, and the Unicode spaces below,
// including U+2000–U+200A.
bool is_space_code_point(uint32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x1f);
  switch (cp) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
// `cp` receives the decoded code point.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  // Range allowed for the second byte; E0, ED, F0 and F4 narrow it. Example: E0 80 80 is an
  // overlong form and fails because 0x80 < 0xa0.
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1fU;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0fU;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07U;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end of the view counts as invalid instead of being read past the
    // end.
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return 0;
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6U) | (b & 0x3fU);
  }
  return len;
}

// How many bytes of a broken sequence at `i` form its maximal valid prefix (at least 1), so
// that one U+FFFD replaces exactly that prefix, as decoders with "replace" do.
size_t broken_prefix(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    // Stray continuation bytes and C0, C1, F5–FF are replaced one byte at a time.
    return 1;
  }
  // Counts the lead byte plus the continuations that still fit the same bounds; for E2 82 41 it
  // stops at 41 and returns 2, so 41 is then read as itself.
  size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) break;
  }
  return k;
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

}  // namespace

std::string trim(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  uint32_t cp = 0;
  // An invalid sequence at the front stops trimming, so broken bytes are kept, not stripped.
  while (begin < end) {
    const size_t n = utf8_sequence(s, begin, cp);
    if (n == 0 || !is_space_code_point(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0U) == 0x80) --start;
    const size_t n = utf8_sequence(s, start, cp);
    // n differs from end - start when the walked-back bytes are broken or do not form exactly one
    // sequence; trimming then stops.
    if (n != end - start || !is_space_code_point(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::optional<size_t> invalid_utf8_at(std::string_view bytes) {
  uint32_t cp = 0;
  for (size_t i = 0; i < bytes.size();) {
    // ASCII skips the decoder; for a bad sequence the offset of its lead byte is returned.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_sequence(bytes, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
  return !invalid_utf8_at(bytes).has_value();
}

std::string repair_utf8(std::string_view bytes) {
  // Valid input is copied as it is, so only broken text pays for the byte-by-byte rebuild.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  uint32_t cp = 0;
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const size_t n = utf8_sequence(bytes, i, cp);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += broken_prefix(bytes, i);
    }
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr clamps to the string's length, so a prefix longer than s compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void LineSplitter::feed(std::string_view chunk, std::vector<std::string>& out) {
  size_t start = 0;
  // A CR that ended the previous chunk already closed its line, so an LF that opens this chunk
  // belongs to it and is dropped.
  if (after_cr_ && !chunk.empty() && chunk.front() == '\n') start = 1;
  after_cr_ = false;
  for (size_t i = start; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c != '\n' && c != '\r') continue;
    // The line is the carried-over partial_ plus this chunk's bytes up to the terminator.
    partial_.append(chunk.substr(start, i - start));
    out.push_back(repair_utf8(partial_));
    partial_.clear();
    // A CR LF inside one chunk skips the LF. A CR that is the chunk's last byte is remembered, so
    // the next feed can drop a leading LF.
    if (c == '\r') {
      if (i + 1 < chunk.size()) {
        if (chunk[i + 1] == '\n') ++i;
      } else {
        after_cr_ = true;
      }
    }
    start = i + 1;
  }
  // Bytes after the last terminator wait in partial_ for the next feed or for finish.
  if (start < chunk.size()) partial_.append(chunk.substr(start));
}

bool LineSplitter::finish(std::string& last) {
  // Clears the pending CR so that a reused splitter does not drop the leading LF of new input.
  after_cr_ = false;
  // Nothing pending gives false, so text that ends with a terminator has no empty last line: "a\n"
  // yields only "a".
  if (partial_.empty()) return false;
  last = repair_utf8(partial_);
  partial_.clear();
  return true;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  splitter.feed(text, lines);
  std::string last;
  if (splitter.finish(last)) lines.push_back(std::move(last));
  return lines;
}

// Works byte by byte; multi-byte UTF-8 passes through unchanged, since none of its bytes is ASCII.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tavro
