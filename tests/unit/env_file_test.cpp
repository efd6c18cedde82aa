/*
 * Checks the env-file layer from the pure text functions up to the disk. parse_env_text turns text
 * into ordered key/value items, and missing_env_keys compares those items with ENV_KEYS.
 * render_env_text writes the required keys first, while load_tavro_env and merge_env_values read
 * and rewrite tavro.env in the tool folder that Settings names. The last test swaps the real disk
 * for an EnvDisk made of two lambdas, so a refused read can be staged even though root is never
 * refused.
 */
#include "settings/env_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;
using testing::slurp;
using testing::TempDir;
using testing::write_text;

// Each case is parsed on its own and compared with items(), so the expected vector fixes both
// values and order. For example, "A=1\nB=2\nA=3" keeps A at index 0 with value 3 rather than
// adding a second A at the end.
TEST(EnvParse, EveryLineForm) {
  struct Case {
    const char* name;
    std::string text;
    Items items;
  } cases[] = {
      {"plain", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"export, blanks and single quotes",
       "export TAVRO_SUPABASE_KEY = 'secret'",
       {{"TAVRO_SUPABASE_KEY", "secret"}}},
      {"double quotes", "A=\"x y\"", {{"A", "x y"}}},
      {"mismatched quotes stay", "A=\"x'\nB='\nC=\"", {{"A", "\"x'"}, {"B", "'"}, {"C", "\""}}},
      {"empty quotes give empty", "A=\"\"\nB=''", {{"A", ""}, {"B", ""}}},
      {"ignored lines", "  # comment\n\nno equals here\n   \nA=1", {{"A", "1"}}},
      {"a hash after a value belongs to it", "A=a # b", {{"A", "a # b"}}},
      {"split at the first equals", "A=b=c", {{"A", "b=c"}}},
      {"later value wins in the first place", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"CR, CR LF and LF endings", "A=1\rB=2\r\nC=3\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"export without a blank is a key", "exportA=1", {{"exportA", "1"}}},
      {"no escapes or expansion", "A=$HOME\\n", {{"A", "$HOME\\n"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_text(c.text).items(), c.items) << c.name;
}

// The empty text expects all of ENV_KEYS, so the missing list keeps ENV_KEYS' own order. The
// second case shows that a key whose quoted value is empty counts as missing, just like an absent
// key.
TEST(EnvMissing, ListsAbsentAndEmptyKeysInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> missing;
  } cases[] = {
      {"", ENV_KEYS},
      {"ANTHROPIC_API_KEY=k\nTAVRO_SUPABASE_URL=\"\"",
       {"TAVRO_SUPABASE_URL", "TAVRO_SUPABASE_KEY"}},
      {"TAVRO_SUPABASE_URL=u\nTAVRO_SUPABASE_KEY=k", {"ANTHROPIC_API_KEY"}},
      {"TAVRO_SUPABASE_URL=u\nTAVRO_SUPABASE_KEY=k\nANTHROPIC_API_KEY=a", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_env_keys(parse_env_text(c.text)), c.missing);
}

// OTHER, EMPTY and LAST are set around the required keys, yet the output puts TAVRO_SUPABASE_URL
// and then ANTHROPIC_API_KEY first. It keeps OTHER before LAST as they were set, drops EMPTY, and
// writes "a b" without quotes.
TEST(EnvRender, RequiredKeysFirstThenOthersWithoutEmptiesOrQuotes) {
  EnvMap env;
  env.set("OTHER", "1");
  env.set("ANTHROPIC_API_KEY", "a b");
  env.set("EMPTY", "");
  env.set("TAVRO_SUPABASE_URL", "https://x");
  env.set("LAST", "z");
  EXPECT_EQ(render_env_text(env),
            "TAVRO_SUPABASE_URL=https://x\nANTHROPIC_API_KEY=a b\nOTHER=1\nLAST=z\n");
  // An empty map still renders as a single newline, not as an empty string.
  EXPECT_EQ(render_env_text(EnvMap{}), "\n");
}

TEST(EnvFile, LoadWriteAndMergeOnDisk) {
  TempDir dir;
  // The first Settings member is the tool folder, and env_file_path appends tavro.env to it.
  const Settings settings{dir / "tools/new", dir / "wda", "U"};
  EXPECT_EQ(env_file_path(settings), dir / "tools/new/tavro.env");

  // A folder that does not exist yet: all keys missing, then created by the merge.
  LoadedEnv none = load_tavro_env(settings);
  // Loading from a folder that does not exist gives an empty map with every key missing, not an
  // error.
  EXPECT_TRUE(none.env.empty());
  EXPECT_EQ(none.missing, ENV_KEYS);
  // The merge trims blanks around the value and writes only the known key, so NOT_A_KEY never
  // reaches the file.
  merge_env_values(settings, {{"TAVRO_SUPABASE_URL", "  https://u  "}, {"NOT_A_KEY", "x"}});
  EXPECT_EQ(slurp(env_file_path(settings)), "TAVRO_SUPABASE_URL=https://u\n");
  // st starts zeroed, so if stat cannot find the file the mode reads as 0 and the check below
  // fails.
  struct stat st {};
  stat(env_file_path(settings).c_str(), &st);
  // Only the permission bits are compared: the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // Merging keeps other keys in their order, drops comments and never clears a key.
  write_text(env_file_path(settings),
             "# mine\nexport EXTRA=1\nANTHROPIC_API_KEY='a'\nTAVRO_SUPABASE_URL=old\nZ=2\n");
  // A blank-only value leaves the stored 'a' in place. The result moves the required keys first,
  // removes the quotes and the export prefix, and keeps EXTRA and Z in their file order.
  merge_env_values(settings, {{"TAVRO_SUPABASE_URL", "new"}, {"ANTHROPIC_API_KEY", " "}});
  EXPECT_EQ(slurp(env_file_path(settings)),
            "TAVRO_SUPABASE_URL=new\nANTHROPIC_API_KEY=a\nEXTRA=1\nZ=2\n");
  // After the merge only TAVRO_SUPABASE_KEY has never been written, so it alone is missing.
  EXPECT_EQ(load_tavro_env(settings).missing, (std::vector<std::string>{"TAVRO_SUPABASE_KEY"}));

  // A file that is not UTF-8 reads as empty.
  write_text(env_file_path(settings), "TAVRO_SUPABASE_URL=\xff\n");
  // The whole file is dropped, not just the bad value.
  EXPECT_TRUE(load_tavro_env(settings).env.empty());
}

// Root, who runs the tests, is never refused; the disk below refuses as macOS does a folder on
// the Desktop that the user has not allowed.
TEST(EnvFile, ARefusedReadIsToldApartFromAMissingFile) {
  // A default error_code is false, so none stands for a disk call that succeeded.
  const std::error_code none;
  const std::error_code absent = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::error_code eperm = std::make_error_code(std::errc::operation_not_permitted);
  const std::error_code eacces = std::make_error_code(std::errc::permission_denied);
  const std::error_code not_dir = std::make_error_code(std::errc::not_a_directory);
  struct Case {
    const char* name;
    std::error_code file;  // none: the file reads as KEYS below
    std::error_code folder;
    bool refused;
  };
  // Each case pairs what reading the file and checking the folder report. Only permission errors
  // set refused; absent and not-a-directory answers behave like a missing file. The last case
  // shows that a refused folder is reported even when the file is simply absent.
  const Case cases[] = {
      {"read", none, none, false},
      {"no folder, no file", absent, absent, false},
      {"a file where the folder should be", not_dir, not_dir, false},
      {"file refused (the Desktop's protection)", eperm, eperm, true},
      {"file refused by its permissions", eacces, none, true},
      {"no file, folder refused", absent, eacces, true},
  };
  const std::string KEYS = "TAVRO_SUPABASE_URL=u\nTAVRO_SUPABASE_KEY=k\nANTHROPIC_API_KEY=a\n";
  const Settings settings{"/Users/me/Desktop/tools", "", ""};
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    // Both lambdas record the path they are given, so the test can check which path was asked for
    // first.
    EnvDisk disk{[&](const std::string& path) {
                   asked.push_back(path);
                   // A failed read returns no text along with its error; a good one returns KEYS
                   // with an empty error.
                   return c.file ? FileRead{std::nullopt, c.file} : FileRead{KEYS, {}};
                 },
                 [&](const std::string& folder) {
                   asked.push_back(folder);
                   return c.folder;
                 }};
    const LoadedEnv loaded = load_tavro_env(settings, disk);
    // refused holds the tool folder itself, not the path of the env file.
    EXPECT_EQ(loaded.refused, c.refused ? std::optional(settings.tavro_dir) : std::nullopt)
        << c.name;
    // Keys are missing exactly when the file read fails, because only a good read supplies all
    // three keys.
    EXPECT_EQ(loaded.missing.empty(), !c.file) << c.name;
    // The env file is read before any folder check, so the first recorded path is the file's.
    EXPECT_EQ(asked.at(0), "/Users/me/Desktop/tools/tavro.env") << c.name;
  }
}

}  // namespace
}  // namespace tavro
