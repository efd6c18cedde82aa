/*
 * Checks the matchers that read a tool's output line by line: the ad marker, an authorization
 * code, an upload failure, and a WebDriverAgent build line's failure kind and the evidence line it
 * gives. Each test is a table of lines with the result expected for each, run in a loop that
 * prints the line with any mismatch, so a new case is one more row.
 */
#include "link/output_patterns.hpp"

#include <gtest/gtest.h>

#include "runs/tool_output.hpp"

namespace tavro {
namespace {

// The marker is three '>' signs, any white space or none, then "TAVRO AD:" in capitals with
// exactly one space. Lowercase, two signs, a doubled space and no signs at all each fail, while
// text before the signs is allowed.
TEST(FoundAdMarker, MatchesOnlyTheExactMarker) {
  struct Case {
    const char* line;
    bool found;
  } cases[] = {
      {">>> TAVRO AD: brand x", true},
      {">>>TAVRO AD:", true},
      {"  noise >>>\t\u3000TAVRO AD: y", true},  // any Unicode white space
      {">>> tavro ad: x", false},
      {">> TAVRO AD: x", false},
      {">>> TAVRO  AD: x", false},
      {"TAVRO AD: x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_found_ad_line(c.line), c.found) << c.line;
}

// A code is a run of at least eight letters, digits or the signs # / + = _ - after a word ending
// in "code" and its separators. "short7x" has seven, so nothing is found, and with two codes on
// one line the first wins.
TEST(CodePattern, FindsTheFirstCodeOfEightOrMoreCharacters) {
  struct Case {
    const char* line;
    std::optional<std::string> code;
  } cases[] = {
      {"tavro code: AB12cd34", "AB12cd34"},
      {"TAVRO_AUTH CODE: #abc/def+ghi=", "#abc/def+ghi="},
      {"Tavro-authorization code => #xY9/+=_-12", "#xY9/+=_-12"},
      {"auth code AB12cd34 and code ZZZZZZZZ", "AB12cd34"},
      {"code: short7x", std::nullopt},
      {"code: short7", std::nullopt},
      {"barcode: ABCDEFGH1", "ABCDEFGH1"},     // nothing bounds "code" on the left
      {"codes: ABCDEFGH1", std::nullopt},      // but it must end at a word boundary
      {"the code is ABCDEFGH", std::nullopt},  // a word between "code" and the code
      {"CODE\u00a0\u2014 QWERTYUI", "QWERTYUI"},
      {"no marker ABCDEFGHIJ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_code(c.line), c.code) << c.line;
}

// Either "upload failed" or "failed to upload" matches, in any case and with any white space
// between, each word standing whole, so "reupload", "failedover" and "uploads" do not count.
TEST(UploadFailurePattern, MatchesEitherPhraseInAnyCase) {
  struct Case {
    const char* line;
    bool failed;
  } cases[] = {
      {"[backend] upload failed \u2014 /rest/v1/tavro_codes refused: HTTP 400 {}", true},
      {"Upload FAILED: timed out", true},
      {"ERROR failed to upload screenshot ad-1.png", true},
      {"upload\tfailed", true},
      {"[backend] /rest/v1/tavro_codes: HTTP 201", false},
      {"[ad_finder] upload: yes", false},
      {"uploaded; nothing failed", false},
      {"reupload failed", false},  // a word that only ends in "upload"
      {"upload failedover", false},
      {"failed to uploads", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_upload_failure_line(c.line), c.failed) << c.line;
}

// The second line holds both a missing destination and a provisioning profile and is classed
// no_device, so the missing-device check comes first.
TEST(WdaBuildLines, ClassifyMissingDeviceBeforeSigning) {
  struct Case {
    const char* line;
    std::optional<WdaFailure> kind;
  } cases[] = {
      {"xcodebuild: error: Unable to find a destination matching { id:X }", WdaFailure::no_device},
      {"UNABLE TO FIND A DESTINATION and provisioning profile", WdaFailure::no_device},
      {"error: No profiles for 'com.facebook.WebDriverAgentRunner' were found",
       WdaFailure::signing},
      {"Provisioning Profile \"iOS Team\" has expired", WdaFailure::signing},
      {"errSecInternalComponent", WdaFailure::signing},
      {"Code Signing Error: x", WdaFailure::signing},
      {"** TEST BUILD SUCCEEDED **", std::nullopt},
  };
  // The optionals are compared with == inside EXPECT_TRUE, so a mismatch prints only the line.
  for (const auto& c : cases) EXPECT_TRUE(classify_wda_line(c.line) == c.kind) << c.line;
}

// Evidence is the line with its leading white space cut; banners, blank lines, timing lines and
// suite starts give none.
TEST(WdaBuildLines, EvidenceIsALineThatSaysWhatWentWrongNotABanner) {
  struct Case {
    const char* line;
    std::optional<std::string> evidence;
  } cases[] = {
      {"\tWebDriverAgentRunner-Runner (4242) encountered an error (Early unexpected exit)",
       "WebDriverAgentRunner-Runner (4242) encountered an error (Early unexpected exit)"},
      {"error: Signing for \"WebDriverAgentRunner\" requires a development team.",
       "error: Signing for \"WebDriverAgentRunner\" requires a development team."},
      {"The test runner EXITED with code -1 before checking in.",
       "The test runner EXITED with code -1 before checking in."},
      {"Testing failed:", std::nullopt},
      {"** TEST FAILED **", std::nullopt},
      {"   ", std::nullopt},
      {"    t =     0.01s Set Up", std::nullopt},
      {"Test Suite 'All tests' started", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_evidence(c.line), c.evidence) << c.line;
}

}  // namespace
}  // namespace tavro
