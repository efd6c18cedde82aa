// Atomic writes and symbolic links: which writer follows one, and which replaces it.
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::slurp;
using testing::TempDir;
using testing::write_text;

// A link planted in a shared folder must not redirect the plain writer; the user's own link
// on the Desktop must lead the through-links writer to the file it names.
TEST(AtomicWrites, OnlyTheThroughLinksWriterFollowsALink) {
  struct Case {
    const char* writer;
    void (*write)(const std::string&, const std::string&);
    bool follows;
  };
  for (const Case& c :
       {Case{"write_file_atomic", write_file_atomic, false},
        Case{"write_file_atomic_through_links", write_file_atomic_through_links, true}}) {
    TempDir dir;
    write_text(dir / "elsewhere/target", "kept");
    std::filesystem::create_symlink(dir / "elsewhere/target", dir / "link");
    c.write(dir / "link", "new");
    EXPECT_EQ(std::filesystem::is_symlink(dir / "link"), c.follows) << c.writer;
    EXPECT_EQ(slurp(dir / "link"), "new") << c.writer;
    EXPECT_EQ(slurp(dir / "elsewhere/target"), c.follows ? "new" : "kept") << c.writer;
  }
}

TEST(JoinPath, OneSlashBetweenHoweverTheFolderWasSaved) {
  const struct {
    const char* folder;
    const char* joined;
  } cases[] = {
      {"/x", "/x/venv"}, {"/x/", "/x/venv"}, {"/x///", "/x/venv"}, {"/", "/venv"},
      {"//", "/venv"},   {"", "venv"},       {"x y", "x y/venv"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.folder, "venv"), c.joined) << c.folder;
}

}  // namespace
}  // namespace tavro
