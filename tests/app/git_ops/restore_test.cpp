#include "app/git_ops/restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/git_ops/git_program.h"
#include "tests/app/git_ops/git_fixture.h"

namespace kelvane::git_ops {
namespace {

using testing::GitFixture;
namespace stdfs = std::filesystem;

class RestoreTest : public GitFixture {
 protected:
  // A repository with tracked.txt and "-dash.txt" committed and changed, untracked.txt and an
  // untracked folder new/ beside them, and ignored.log that .gitignore hides.
  stdfs::path changed_repo() {
    const auto repo = make_repo("repo");
    write(repo / ".gitignore", "*.log\n");
    write(repo / "-dash.txt", "dash\n");
    commit_file(repo, "tracked.txt", "base\n", "first");
    git(repo, {"add", "--", ".gitignore", "-dash.txt"});
    git(repo, {"commit", "--quiet", "-m", "second"});
    write(repo / "tracked.txt", "changed\n");
    write(repo / "-dash.txt", "changed\n");
    write(repo / "untracked.txt", "new\n");
    write(repo / "new" / "inner.txt", "new\n");
    write(repo / "ignored.log", "kept\n");
    return repo;
  }
  std::string status(const stdfs::path& repo) {
    return git(repo, {"status", "--porcelain", "--untracked-files=all"});
  }
};

TEST_F(RestoreTest, RestoringPathsPutsBackTrackedFilesAndDeletesUntrackedOnes) {
  const auto repo = changed_repo();
  const GitProgramRunner program;
  const std::vector<std::string> paths = {"tracked.txt", "untracked.txt", "-dash.txt"};
  ASSERT_TRUE(restore_worktree_paths(repo.string(), paths, program));
  EXPECT_EQ(status(repo), "?? new/inner.txt\n");
  EXPECT_TRUE(stdfs::exists(repo / "ignored.log"));

  ASSERT_TRUE(restore_worktree_all(repo.string(), program));
  EXPECT_EQ(status(repo), "");
  EXPECT_FALSE(stdfs::exists(repo / "new"));
  EXPECT_TRUE(stdfs::exists(repo / "ignored.log"));  // ignored files stay
}

TEST_F(RestoreTest, PathsAreLiteralAndStayInTheWorkTree) {
  const auto repo = changed_repo();
  write(root() / "outside.txt", "outside\n");
  write(repo / "*.txt", "named like a pattern\n");
  const GitProgramRunner program;

  // A pattern names the one file called so, never the files it would match.
  const std::vector<std::string> pattern = {"*.txt"};
  ASSERT_TRUE(restore_worktree_paths(repo.string(), pattern, program));
  EXPECT_FALSE(stdfs::exists(repo / "*.txt"));
  EXPECT_TRUE(stdfs::exists(repo / "untracked.txt"));

  // A path that leaves the working directory is refused before git runs, and the paths after it
  // are left alone; from a subfolder, "../" would otherwise reach the repository's other files.
  stdfs::create_directories(repo / "sub");
  stdfs::create_symlink(root(), repo / "link-out");
  struct Case {
    std::string_view working_dir;
    std::string path;
  };
  const Case cases[] = {
      {"", "../outside.txt"},
      {"", "link-out/outside.txt"},
      {"", (root() / "outside.txt").string()},
      {"sub", "../untracked.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<std::string> outside = {c.path, "untracked.txt"};
    const auto refused =
        restore_worktree_paths((repo / c.working_dir).string(), outside, program);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "非法路径：" + c.path);
    EXPECT_TRUE(stdfs::exists(root() / "outside.txt"));
    EXPECT_TRUE(stdfs::exists(repo / "untracked.txt"));
  }
}

TEST_F(RestoreTest, RefusesANulAndRunsNothingForNoPaths) {
  // Nothing to restore starts no git, not even in a folder where git could not start.
  ASSERT_TRUE(restore_worktree_paths((root() / "missing").string(), {}, GitProgramRunner{}));

  const auto repo = changed_repo();
  const std::vector<std::string> with_nul = {"tracked.txt", std::string("a\0b", 3),
                                             "untracked.txt"};
  const auto refused = restore_worktree_paths(repo.string(), with_nul, GitProgramRunner{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "路径中含有 NUL 字符");
  // The path before it is restored, the one after it untouched.
  EXPECT_EQ(status(repo), " M -dash.txt\n?? new/inner.txt\n?? untracked.txt\n");

  const auto not_a_repo = restore_worktree_all((root() / "missing").string(), GitProgramRunner{});
  ASSERT_FALSE(not_a_repo);
  EXPECT_TRUE(not_a_repo.error().display().starts_with("执行 git 失败："));
}

}  // namespace
}  // namespace kelvane::git_ops
