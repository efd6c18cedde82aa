// A notification's body as the service is handed it: the first line of short words, cut at the
// limit without splitting a character, and escaped only for a service that reads markup.
#include "platform/notifier_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace {

// Builds long inputs of a known size, such as 40 copies of eight characters.
std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Characters (code points) of valid UTF-8.
size_t characters(const std::string& text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For valid text this equals
  // the code points; a two-byte character adds 1.
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Each case gives the body for a plain service and for one that reads markup. Both are cut at the
// same place; markup only turns &, < and > into entities. Only the first non-blank line is kept,
// trimmed. Control bytes such as ESC and tab become spaces, and an invalid byte becomes U+FFFD. A
// cut or a dropped later line ends in an ellipsis.
TEST(NoticeBody, ShortWordsOfTheFirstLineEscapedOnlyForMarkup) {
  // 40 copies of 8 characters make 320. The expected cut keeps 24 whole copies plus "abcdefg": 192
  // + 7 = 199 characters, ending at a word's end.
  const std::string words = repeated("abcdefg ", 40);  // 320 characters
  // 20 + 280 = 300 characters with no blank, so there is no word end and the cut falls 199
  // characters in.
  const std::string token = "https://example.com/" + repeated("x", 280);
  const struct {
    const char* what;
    std::string text;
    std::string plain;
    std::string markup;
  } cases[] = {
      {"a notice's own words", "The run ended by itself \u2014 12 ads.",
       "The run ended by itself \u2014 12 ads.", "The run ended by itself \u2014 12 ads."},
      {"a backend's error page after the first line",
       "Upload failed: HTTP 502 <html>\r\n<head><title>502 Bad Gateway</title></head>\r\n"
       "<body><h1>Bad Gateway</h1> & retry</body></html>\r\n",
       "Upload failed: HTTP 502 <html>\u2026", "Upload failed: HTTP 502 &lt;html&gt;\u2026"},
      {"a Python error in angle brackets",
       "Upload failed: <urlopen error [Errno 111] Connection refused> & retry",
       "Upload failed: <urlopen error [Errno 111] Connection refused> & retry",
       "Upload failed: &lt;urlopen error [Errno 111] Connection refused&gt; &amp; retry"},
      {"blank lines and blanks around the words", "\n \t\r\n  Keep-alive gave up.  \n\n",
       "Keep-alive gave up.", "Keep-alive gave up."},
      {"control characters", "red \x1B[31mtext\x1B[0m\tand a tab", "red  [31mtext [0m and a tab",
       "red  [31mtext [0m and a tab"},
      {"invalid UTF-8", "bad \xFF byte", "bad \uFFFD byte", "bad \uFFFD byte"},
      {"a long line, cut at the end of a word", words, repeated("abcdefg ", 24) + "abcdefg\u2026",
       repeated("abcdefg ", 24) + "abcdefg\u2026"},
      {"a long token without blanks, cut inside it", token, token.substr(0, 199) + "\u2026",
       token.substr(0, 199) + "\u2026"},
      {"characters of several bytes are never split", repeated("\u00e9", 300),
       repeated("\u00e9", 199) + "\u2026", repeated("\u00e9", 199) + "\u2026"},
      {"an entity is never cut in half", repeated("&", 250), repeated("&", 199) + "\u2026",
       repeated("&amp;", 199) + "\u2026"},
      {"a full first line and more", repeated("y", 200) + "\nmore", repeated("y", 199) + "\u2026",
       repeated("y", 199) + "\u2026"},
      {"nothing", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(notice_body(c.text, false), c.plain);
    // In the "&" case, markup keeps the same 199 characters as plain text, each one a whole
    // "&amp;". The cut therefore counts characters before escaping.
    EXPECT_EQ(notice_body(c.text, true), c.markup);
    // Only the plain body is checked against the limit, since entities lengthen the markup form.
    EXPECT_LE(characters(notice_body(c.text, false)), NOTICE_BODY_LIMIT);
  }
}

}  // namespace
}  // namespace tavro
