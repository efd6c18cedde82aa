// Text helpers shared by every subsystem: trimming, UTF-8 repair and splitting child output
// into lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// Trims white space at both ends, in the Unicode sense (a no-break space counts).
std::string trim(std::string_view s);

// Valid UTF-8 comes back unchanged; every maximal invalid sequence becomes one U+FFFD.
std::string repair_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The offset of the first byte that does not start a valid UTF-8 sequence, or nothing.
std::optional<size_t> invalid_utf8_at(std::string_view bytes);

bool starts_with(std::string_view s, std::string_view prefix);

// ASCII letters in lower case; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// The text with &, <, >, " and ' written as entities, for HTML and the markup a desktop
// notification service reads.
std::string escape_markup(std::string_view text);

// Splits a byte stream into lines at LF, CR LF or a lone CR. A CR is a line end at once, so a
// line that ends with CR is delivered without waiting for the next chunk; an LF that follows
// it (even in the next chunk) is swallowed. Lines come out repaired to valid UTF-8.
class LineSplitter {
 public:
  // Appends the complete lines found in `chunk` to `out`.
  void feed(std::string_view chunk, std::vector<std::string>& out);
  // The unterminated rest, if any; the splitter is empty afterwards.
  bool finish(std::string& last);

 private:
  std::string partial_;
  bool after_cr_ = false;
};

// All lines of a whole text, split the same way.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace tavro
