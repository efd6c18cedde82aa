/*
 * Checks the start-up helpers against fixed cases: how PATH gains two common binary folders, how a
 * leading tilde becomes a home folder, which CA bundle TLS is pointed at, when child processes get
 * a LANG, and where the page and resources are found from the executable's path. ScopedEnv holds a
 * variable at a value, or unset for std::nullopt, within its block, so the helpers never read the
 * machine's own settings.
 */
#include "platform/startup.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/home.hpp"
#include "platform/resources.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Each of /usr/local/bin and /opt/homebrew/bin not already found as a substring goes in front,
// /usr/local/bin first, so /usr/local/bin:/usr/bin gains only the Homebrew folder; an empty PATH
// gets just the two, with no trailing colon.
TEST(ExtendPath, PutsMissingPrefixesInFrontUsrLocalFirst) {
  struct Case {
    std::string before, after;
  } cases[] = {
      {"/usr/bin:/bin", "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin"},
      {"/opt/homebrew/bin:/usr/bin", "/usr/local/bin:/opt/homebrew/bin:/usr/bin"},
      {"/usr/local/bin:/usr/bin", "/opt/homebrew/bin:/usr/local/bin:/usr/bin"},
      // A plain substring counts, even inside a longer entry.
      {"/opt/homebrew/bin2:/usr/bin", "/usr/local/bin:/opt/homebrew/bin2:/usr/bin"},
      {"/usr/local/bin:/opt/homebrew/bin", "/usr/local/bin:/opt/homebrew/bin"},
      {"", "/usr/local/bin:/opt/homebrew/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(extend_path(c.before), c.after) << c.before;
}

// Here ~ and ~/ use HOME and ~name uses that account's home; an unknown account and a tilde past
// the start are left as written.
TEST(HomeExpansion, ExpandsOnlyTheLeadingTildeForms) {
  ScopedEnv home("HOME", "/home/tester");
  // The root account is read from the password database at run time, so the cases assume neither
  // its name nor its home folder.
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string root_home = root->pw_dir;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"~", "/home/tester"},
      {"~/x", "/home/tester/x"},
      {"~/", "/home/tester/"},
      {std::string("~") + root->pw_name, root_home},
      {std::string("~") + root->pw_name + "/y", root_home + "/y"},
      {"~no-such-account-here/z", "~no-such-account-here/z"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel", "rel"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.in), c.out) << c.in;
}

TEST(HomeExpansion, FallsBackToTheAccountWhenHomeIsUnset) {
  ScopedEnv home("HOME", std::nullopt);
  // With HOME unset, the answer comes from the password entry of the running user.
  EXPECT_EQ(home_dir(), getpwuid(getuid())->pw_dir);
}

// The first candidate that exists wins, and each variable is set only while unset, SSL_CERT_DIR to
// the winner's folder: missing.pem is skipped, the preset file stays and SSL_CERT_DIR becomes
// dir/certs.
TEST(CaBundle, SetsOnlyUnsetVariablesFromTheFirstExistingBundle) {
  TempDir dir;
  testing::write_text(dir / "certs/bundle.pem", "x");
  {
    ScopedEnv file("SSL_CERT_FILE", "/preset/file.pem");
    ScopedEnv folder("SSL_CERT_DIR", std::nullopt);
    point_tls_at_ca_bundle({dir / "missing.pem", dir / "certs/bundle.pem"});
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/preset/file.pem");
    EXPECT_EQ(std::string(std::getenv("SSL_CERT_DIR")), dir / "certs");
  }
  {
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv folder("SSL_CERT_DIR", std::nullopt);
    point_tls_at_ca_bundle({dir / "missing.pem"});
    EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
    EXPECT_EQ(std::getenv("SSL_CERT_DIR"), nullptr);
  }
}

TEST(CaBundle, ShippedBundleThenTheSystemsThenHomebrewsThenTheMacs) {
  const auto candidates = ca_bundle_candidates();
  ASSERT_EQ(candidates.size(), 6U);
  EXPECT_EQ(candidates[0], resource_path("resources/cacert.pem"));
  EXPECT_EQ(std::vector<std::string>(candidates.begin() + 1, candidates.end()),
            (std::vector<std::string>{
                "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                "/opt/homebrew/etc/ca-certificates/cert.pem",
                "/usr/local/etc/ca-certificates/cert.pem", "/etc/ssl/cert.pem"}));
}

// LANG takes the fallback only when unset or empty; a set value wins, and a null fallback leaves
// LANG unset.
TEST(ChildLocale, FillsOnlyAMissingOrEmptyLang) {
  struct Case {
    std::optional<std::string> before;
    const char* fallback;
    std::optional<std::string> after;
  } cases[] = {
      {std::nullopt, "en_US.UTF-8", "en_US.UTF-8"},
      {"", "en_US.UTF-8", "en_US.UTF-8"},
      {"de_DE.UTF-8", "en_US.UTF-8", "de_DE.UTF-8"},
      {std::nullopt, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv lang("LANG", c.before);
    give_children_a_locale(c.fallback);
    const char* now = std::getenv("LANG");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after);
  }
}

// Nothing is installed beside build/debug, so the given tree is used with the page under src/; an
// index.html under ../share/tavro-control/ui, or under Contents/Resources/ui from Contents/MacOS,
// makes that folder the root instead.
TEST(Resources, DevelopmentTreeAndInstalledTree) {
  TempDir dir;
  // A development tree: the page inside src/, resources beside src/.
  const auto dev = locate_resources(dir / "build/debug/tavro-control", dir / "tree");
  EXPECT_EQ(dev.ui_dir, dir / "tree/src/ui");
  EXPECT_EQ(dev.resource_root, dir / "tree");

  // Installed: one root holding both.
  testing::write_text(dir / "prefix/share/tavro-control/ui/index.html", "<html>");
  const auto installed = locate_resources(dir / "prefix/bin/tavro-control", dir / "tree");
  EXPECT_EQ(installed.ui_dir, dir / "prefix/share/tavro-control/ui");
  EXPECT_EQ(installed.resource_root, dir / "prefix/share/tavro-control");

  // A macOS bundle keeps it in Contents/Resources.
  testing::write_text(dir / "App.app/Contents/Resources/ui/index.html", "<html>");
  const auto bundle = locate_resources(dir / "App.app/Contents/MacOS/tavro-control", dir / "t");
  EXPECT_EQ(bundle.resource_root, dir / "App.app/Contents/Resources");
}

}  // namespace
}  // namespace tavro
