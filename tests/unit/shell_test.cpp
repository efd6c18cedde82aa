/*
 * Checks shell_quote in two ways: the exact quoted text for words inside and outside the plain
 * set, and a round trip through bash, in which printf '%s' of each quoted value must print the
 * value unchanged.
 */
#include "base/shell.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace tavro {
namespace {

TEST(ShellQuote, PlainWordsStayAndEverythingElseIsOneSingleQuotedWord) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/opt/homebrew/bin/brew", "/opt/homebrew/bin/brew"},
      {"user@host:1,2=3+4%5_6-7.8", "user@host:1,2=3+4%5_6-7.8"},
      {"", "''"},
      {"/Users/me/My Tools", "'/Users/me/My Tools'"},
      {"it's", "'it'\"'\"'s'"},
      {"$HOME", "'$HOME'"},
      {"a\"b", "'a\"b'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},  // non-ASCII is not in the plain set
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

TEST(ShellQuote, BashReadsEveryQuotedValueBackAsItWas) {
  const std::string values[] = {"",         "plain",     "two words",   "it's", "\"q\"",
                                "$(id)`x`", "a\\b;c|d&", "line\nbreak", "'''",  "*?[a]~"};
  for (const auto& v : values) {
    // Only stdout is kept, so the output must equal the value exactly, with no newline added.
    const auto r = run_command({"/bin/bash", "-c", "printf '%s' " + shell_quote(v)},
                               std::chrono::seconds(10), std::nullopt, OutputMode::stdout_only);
    ASSERT_EQ(r.status, 0) << v;
    EXPECT_EQ(r.output, v);
  }
}

}  // namespace
}  // namespace tavro
