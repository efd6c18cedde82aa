#include "platform/notifier_text.hpp"

#include <vector>

#include "base/text.hpp"

namespace tavro {

namespace {

constexpr std::string_view ELLIPSIS = "\u2026";
// A cut goes back to the end of a word when one ends within this many characters of the limit;
// further back, the word is cut instead, so that a long token still shows most of itself.
constexpr size_t WORD_REACH = 30;

bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where each character (code point) of valid UTF-8 starts.
std::vector<size_t> character_starts(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!continuation_byte(text[i])) starts.push_back(i);
  }
  return starts;
}

std::string without_controls(std::string line) {
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return line;
}

// The first line that holds anything; `more` tells whether any text follows it.
std::string first_line(std::string_view text, bool& more) {
  const std::vector<std::string> lines = split_lines(repair_utf8(text));
  more = false;
  std::string first;
  for (const std::string& line : lines) {
    std::string words = trim(without_controls(line));
    if (words.empty()) continue;
    if (!first.empty()) {
      more = true;
      break;
    }
    first = std::move(words);
  }
  return first;
}

// `line` cut to fewer than `limit` characters at a word's end when one is near, and "…" after.
std::string cut(const std::string& line, const std::vector<size_t>& starts, size_t limit) {
  size_t end = starts[limit - 1];  // room for the ellipsis
  const size_t blank = line.rfind(' ', end);
  const size_t reach_from = starts[limit - 1 > WORD_REACH ? limit - 1 - WORD_REACH : 0];
  if (blank != std::string::npos && blank >= reach_from) end = blank;
  return trim(std::string_view(line).substr(0, end)) + std::string(ELLIPSIS);
}

}  // namespace

std::string notice_body(std::string_view text, bool markup) {
  bool more = false;
  std::string body = first_line(text, more);
  const std::vector<size_t> starts = character_starts(body);
  // The ellipsis for the lines left out needs room of its own.
  if (starts.size() > NOTICE_BODY_LIMIT || (more && starts.size() == NOTICE_BODY_LIMIT)) {
    body = cut(body, starts, NOTICE_BODY_LIMIT);
  } else if (more) {
    body += ELLIPSIS;
  }
  return markup ? escape_markup(body) : body;
}

}  // namespace tavro
