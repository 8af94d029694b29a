#include "app/git_ops/repository.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/git_ops/libgit2.h"
#include "tests/app/git_ops/git_fixture.h"

namespace kelvane::git_ops {
namespace {

using testing::GitFixture;
namespace stdfs = std::filesystem;

class RepositoryTest : public GitFixture {};

TEST_F(RepositoryTest, IsGitRepoLooksForADotGitEntryUpTheLexicalPath) {
  const auto repo = make_repo("repo");
  std::filesystem::create_directories(repo / "a" / "b");
  std::filesystem::create_directories(root() / "plain" / "sub");
  write(root() / "broken" / ".git", "not a repository\n");
  std::filesystem::create_directories(root() / "broken" / "sub");
  git(repo, {"commit", "--quiet", "--allow-empty", "-m", "first"});
  git(repo, {"worktree", "add", "--quiet", (root() / "linked").string()});

  struct Case {
    std::string_view name;
    stdfs::path path;
    bool repo;
  };
  const std::vector<Case> cases = {
      {"the top", repo, true},
      {"a nested folder", repo / "a" / "b", true},
      {"a folder that does not exist yet", repo / "missing" / "deeper", true},
      {"a linked worktree's .git file", root() / "linked", true},
      {"an invalid .git entry", root() / "broken" / "sub", true},
      {"outside any repository", root() / "plain" / "sub", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_git_repo(c.path.string()), c.repo);
  }
  // libgit2 does not take the invalid entry for a repository.
  const auto opened = discover((root() / "broken" / "sub").string());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().display().starts_with("不是 Git 仓库：")) << opened.error().display();
}

TEST_F(RepositoryTest, NamesHeadInEveryState) {
  struct Case {
    std::string_view name;
    std::function<stdfs::path()> build;
    std::optional<std::string> current;  // current_branch
    std::string label;                   // current_branch_or_head; "#" for the short id
    std::optional<std::string> shorthand;
  };
  const std::vector<Case> cases = {
      {"on a branch",
       [&] {
         const auto repo = make_repo("on-branch");
         commit_file(repo, "a.txt", "1\n", "first");
         git(repo, {"checkout", "--quiet", "-b", "topic/x"});
         return repo;
       },
       "topic/x", "topic/x", "topic/x"},
      {"detached",
       [&] {
         const auto repo = make_repo("detached");
         commit_file(repo, "a.txt", "1\n", "first");
         git(repo, {"checkout", "--quiet", "--detach"});
         return repo;
       },
       std::nullopt, "#", "HEAD"},
      {"unborn", [&] { return make_repo("unborn"); }, std::nullopt, "HEAD", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path repo = c.build();
    EXPECT_EQ(current_branch(repo.string()), c.current);
    const auto opened = discover(repo.string());
    ASSERT_TRUE(opened) << opened.error().display();
    const std::string label =
        c.label == "#" ? git_line(repo, {"rev-parse", "--short=7", "HEAD"}) : c.label;
    EXPECT_EQ(current_branch_or_head(opened->get()), label);
    EXPECT_EQ(head_shorthand(opened->get()), c.shorthand);
  }
  EXPECT_EQ(current_branch((root() / "nowhere").string()), std::nullopt);
}

TEST_F(RepositoryTest, InitCreatesMissingFoldersAndRefusesInsideARepository) {
  const stdfs::path fresh = root() / "new" / "deeper" / "project";
  ASSERT_TRUE(init_repository(fresh.string()));
  EXPECT_EQ(git_line(fresh, {"rev-parse", "--is-inside-work-tree"}), "true");
  EXPECT_EQ(git_line(fresh, {"rev-parse", "--is-bare-repository"}), "false");
  EXPECT_EQ(git_line(fresh, {"rev-parse", "--show-toplevel"}), fresh.string());

  // Inside the repository, in a folder that exists and in one that does not yet.
  std::filesystem::create_directories(fresh / "src");
  for (const stdfs::path& nested : {fresh / "src", fresh / "missing" / "sub"}) {
    SCOPED_TRACE(nested.string());
    const auto refused = init_repository(nested.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "当前目录已在 Git 仓库内");
    EXPECT_FALSE(std::filesystem::exists(nested / ".git"));
  }
  EXPECT_FALSE(std::filesystem::exists(fresh / "missing"));

  write(root() / "a-file", "x");
  const auto failed = init_repository((root() / "a-file" / "repo").string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("初始化 Git 仓库失败："))
      << failed.error().display();
}

}  // namespace
}  // namespace kelvane::git_ops
