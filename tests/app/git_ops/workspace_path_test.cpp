/*
 * Tests the two steps that keep a relative path inside a workspace: a check of the string alone,
 * and a resolver that follows links on disk and gives no path when the result leaves the root.
 */
#include "app/git_ops/workspace_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace kelvane::git_ops {
namespace {

namespace stdfs = std::filesystem;

// The rule works on whole components after trimming: "a..b/c" passes because no component equals
// "..", while "src/.." fails even though it would stay inside.
TEST(WorkspacePathTest, AcceptsOnlyPlainComponents) {
  struct Case {
    std::string_view path;
    bool safe;
  };
  // The explicit length of 3 keeps the embedded zero in the view; built from the literal alone it
  // would end after "a".
  const Case cases[] = {
      {"a.txt", true},
      {"src/a.txt", true},
      {"./src/./a.txt", true},
      {"  src/a.txt\n", true},
      {".", true},
      {"a..b/c", true},
      {"", false},
      {"   ", false},
      {"/etc/passwd", false},
      {" /etc/passwd", false},
      {"..", false},
      {"../a", false},
      {"src/../a", false},
      {"src/..", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(is_safe_relative_path(c.path), c.safe);
  }
}

TEST(WorkspacePathTest, ResolvesInsideAndRefusesLinksThatLeave) {
  kelvane::testing::TempDir dir;
  const stdfs::path workspace = dir.path() / "ws";
  const stdfs::path outside = dir.path() / "outside";
  stdfs::create_directories(workspace / "src");
  stdfs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  std::ofstream(workspace / "src" / "a.txt") << "a";
  stdfs::create_symlink(outside, workspace / "out");
  stdfs::create_symlink(outside / "secret.txt", workspace / "leak.txt");
  stdfs::create_symlink(workspace / "src", workspace / "inner");
  // Expected paths start from the canonical root because the resolver returns paths with links
  // resolved, and the temporary directory may itself lie behind a link.
  const stdfs::path root = stdfs::canonical(workspace);

  struct Case {
    std::string_view relative;
    std::optional<stdfs::path> expected;
  };
  // "src/new/file.txt" resolves although neither `new` nor the file exists, so a path need not
  // exist to be accepted.
  const Case cases[] = {
      {"src/a.txt", root / "src" / "a.txt"},
      {" inner/a.txt ", root / "src" / "a.txt"},  // a link that stays inside
      {"src/new/file.txt", root / "src" / "new" / "file.txt"},
      {"out/secret.txt", std::nullopt},
      {"leak.txt", std::nullopt},
      {"out/new.txt", std::nullopt},  // a file still to be written through a link out
      {"../outside/secret.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.relative));
    EXPECT_EQ(resolve_in_workspace(workspace.native(), c.relative), c.expected);
  }
  // A workspace root that does not exist yields no path, even for a harmless relative name.
  EXPECT_EQ(resolve_in_workspace((dir.path() / "missing").native(), "a.txt"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::git_ops
