// Where paths in a real folder lead: links, dangling links, loops, "." and "..", and whether that
// stays inside a root; the log line of a path that does not.
#include "engine/capabilities/confined_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vintrel::capabilities::confined_path {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::LogCapture;
using kelvane::testing::TempDir;

TEST(ConfinedPath, APathStaysWithinARootOnlyWhereItReallyLeads) {
  TempDir dir;
  const stdfs::path root = dir.path() / "root";
  dir.write("root/own/file.md", "x");
  // The full path of this folder begins with the text of the root's path, so a comparison of plain
  // strings would take it for a part of the root.
  dir.write("rootless/file.md", "x");
  dir.write("outside/key", "x");
  // A relative link target is read from the folder that holds the link, so this one leads to
  // root/own/file.md.
  stdfs::create_symlink("own/file.md", root / "inner-link");
  stdfs::create_symlink(dir.path() / "outside" / "key", root / "outer-link");
  // Neither outside/later nor root/own/later is created. With no file at the end of the link, the
  // verdict has to come from where the link points.
  stdfs::create_symlink(dir.path() / "outside" / "later", root / "dangling-out");
  stdfs::create_symlink("own/later", root / "dangling-in");
  // Following either link leads back to the other, so the path never arrives anywhere and counts
  // as outside the root.
  stdfs::create_symlink("loop-b", root / "loop-a");
  stdfs::create_symlink("loop-a", root / "loop-b");
  stdfs::create_directory_symlink(dir.path() / "outside", root / "outer-folder");
  struct Case {
    std::string_view name;
    stdfs::path path;
    bool within;
  };
  const Case cases[] = {
      {"the root itself", root, true},
      {"a file below it", root / "own" / "file.md", true},
      {"what does not exist yet", root / "new" / "file.md", true},
      {"a link inside", root / "inner-link", true},
      {"a dangling link inside", root / "dangling-in", true},
      {"a link out", root / "outer-link", false},
      {"a dangling link out", root / "dangling-out", false},
      {"a file below a folder linked out", root / "outer-folder" / "key", false},
      {"dot-dot out", root / "own" / ".." / ".." / "outside" / "key", false},
      {"a sibling whose name starts alike", dir.path() / "rootless" / "file.md", false},
      {"a loop of links", root / "loop-a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolves_within(root, c.path), c.within);
  }
  // The capture starts after the table, so the count covers the two calls below and nothing before
  // them. One line for two calls shows that a path inside the root logs nothing.
  LogCapture logs;
  EXPECT_TRUE(stays_within("skills", root, root / "inner-link"));
  EXPECT_FALSE(stays_within("skills", root, root / "outer-link"));
  ASSERT_EQ(logs.lines().size(), 1U);
  EXPECT_EQ(logs.lines()[0], "[skills] skipping " + (root / "outer-link").string() +
                                 ": it leads out of " + root.string());
}

}  // namespace
}  // namespace vintrel::capabilities::confined_path
