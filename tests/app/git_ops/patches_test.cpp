#include "app/git_ops/patches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/git_ops/git_fixture.h"

namespace kelvane::git_ops {
namespace {

using testing::GitFixture;

class PatchesTest : public GitFixture {};

// A hunk whose header counts are wrong on purpose: "--recount" must make git count the lines.
constexpr std::string_view kHunk = "diff --git a/a.txt b/a.txt\n"
                                   "--- a/a.txt\n"
                                   "+++ b/a.txt\n"
                                   "@@ -1,9 +1,9 @@\n"
                                   " one\n"
                                   "-two\n"
                                   "+TWO\n"
                                   " three\n";

TEST_F(PatchesTest, AppliesToTheIndexOrTheWorkingTreeForwardAndBack) {
  const auto repo = make_repo("repo");
  commit_file(repo, "a.txt", "one\ntwo\nthree\n", "first");
  const std::string patch(kHunk);

  // Staging the hunk changes the index only.
  ASSERT_TRUE(apply_patch_index(repo.string(), patch, false));
  EXPECT_EQ(git(repo, {"show", ":a.txt"}), "one\nTWO\nthree\n");
  EXPECT_EQ(git(repo, {"diff", "--name-only"}), "a.txt\n");  // the file itself is unchanged
  // Unstaging it is the same patch reversed.
  ASSERT_TRUE(apply_patch_index(repo.string(), patch, true));
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");

  // The working tree, likewise.
  ASSERT_TRUE(apply_patch_worktree(repo.string(), patch, false));
  EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(git(repo, {"show", ":a.txt"}), "one\ntwo\nthree\n");
  EXPECT_EQ(git(repo, {"diff", "--stat", "--", "a.txt"}).empty(), false);
  ASSERT_TRUE(apply_patch_worktree(repo.string(), patch, true));
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
}

TEST_F(PatchesTest, RefusalsAreWorded) {
  const auto repo = make_repo("repo");
  commit_file(repo, "a.txt", "other\n", "first");
  const std::string missing = (root() / "missing").string();
  struct Case {
    std::string_view name;
    std::string dir;
    std::string patch;
    bool index;
    std::string_view error_start;
  };
  const std::vector<Case> cases = {
      // git would fail to start in a missing folder: the empty patch is refused before it.
      {"blank patch to the index", missing, " \n\n  \n", true, "patch 为空"},
      {"blank patch to the working tree", missing, "", false, "patch 为空"},
      {"a patch that does not apply", repo.string(), std::string(kHunk), false,
       "error: patch failed"},
      {"a patch git cannot read", repo.string(), "not a patch\n", true, "error: "},
      {"git cannot start", missing, std::string(kHunk), true, "执行 git 失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto done = c.index ? apply_patch_index(c.dir, c.patch, false)
                              : apply_patch_worktree(c.dir, c.patch, false);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().display().starts_with(c.error_start)) << done.error().display();
  }
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace kelvane::git_ops
