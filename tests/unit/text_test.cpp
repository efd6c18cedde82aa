#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t a b \r\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\xc3\xa9 ", "\xc3\xa9"},           // a non-space multi-byte end stays
      {"\xff ", "\xff"},                   // broken bytes are not trimmed away
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(RepairUtf8, ReplacesEachMaximalInvalidSequenceOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe2\x82", "\xef\xbf\xbd"},  // truncated 3-byte sequence
      {"\xe2\x82z", "\xef\xbf\xbdz"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is 3 errors
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                  // astral is fine
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in)));
  }
}

TEST(LineSplitter, SplitsAtEveryLineEndAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\nb\r\nc\rd"}, {"a", "b", "c", "d"}},
      {{"a\r", "\nb\n"}, {"a", "b"}},    // CR LF split between reads
      {{"a\r", "\rb"}, {"a", "", "b"}},  // two CRs are two line ends
      {{"progress 1\rprogress 2\rdone\n"}, {"progress 1", "progress 2", "done"}},
      {{"\n\n"}, {"", ""}},
      {{"par", "tial"}, {"partial"}},
      {{"x\xe2\x82", "\xac\n"}, {"x\xe2\x82\xac"}},  // a character split between reads
      {{"bad \xff\n"}, {"bad \xef\xbf\xbd"}},
  };
  for (const auto& c : cases) {
    LineSplitter splitter;
    std::vector<std::string> out;
    for (const auto& chunk : c.chunks) splitter.feed(chunk, out);
    std::string last;
    if (splitter.finish(last)) out.push_back(last);
    EXPECT_EQ(out, c.lines);
  }
}

}  // namespace
}  // namespace tavro
