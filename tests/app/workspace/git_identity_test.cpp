/*
 * Verifies that a folder's git identity is the hash of its repository's root commit, and that
 * folders without a clear identity give none. Each test builds small repositories with the real
 * git program under a temporary root. The environment is pinned so that the settings of whoever
 * runs the tests do not leak in.
 */
#include "app/workspace/git_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/app/workspace/test_git.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using testing::TestGit;

class FolderGitIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!git_.available()) GTEST_SKIP() << "git is not installed";
  }
  stdfs::path at(std::string_view relative) const { return root_.path() / relative; }

  // Members are initialised in declaration order, and both HOME and git_ use root_, so root_ has
  // to stay first. GIT_DIR and GIT_WORK_TREE are unset because git would follow inherited values
  // instead of looking at the folder it is given.
  TempDir root_;
  ScopedEnv home_env_{"HOME", (root_.path() / "home").string()};
  ScopedEnv git_dir_{"GIT_DIR", std::nullopt};
  ScopedEnv git_work_tree_{"GIT_WORK_TREE", std::nullopt};
  TestGit git_{root_.path() / "home"};
};

TEST_F(FolderGitIdentityTest, IsTheRootCommitAlongFirstParents) {
  const stdfs::path repo = at("repo");
  git_.init(repo);
  const std::string root = git_.commit(repo, "root");
  git_.commit(repo, "second");
  // A side branch with a root of its own, merged in: the first-parent walk never reaches it.
  git_.run(repo, {"checkout", "--quiet", "--orphan", "side"});
  git_.commit(repo, "side root");
  git_.run(repo, {"checkout", "--quiet", "main"});
  git_.run(repo, {"merge", "--quiet", "--allow-unrelated-histories", "-m", "merge", "side"});

  const std::optional<std::string> identity = folder_git_identity(repo.string());
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, root);
  EXPECT_EQ(identity->size(), 40u);
}

TEST_F(FolderGitIdentityTest, NoIdentityWhereTheFolderIsNotTheTopOfACommittedRepository) {
  const stdfs::path repo = at("repo");
  git_.init(repo);
  git_.commit(repo, "root");
  stdfs::create_directories(repo / "sub");
  const stdfs::path empty = at("empty");
  git_.init(empty);
  stdfs::create_directories(at("plain"));
  struct Case {
    std::string_view name;
    stdfs::path path;
  };
  // The first two lie within a repository that has an identity; it must not be passed on to them,
  // since only the top folder stands for the repository.
  const Case cases[] = {
      {"a folder inside a repository", repo / "sub"},
      {"the .git folder itself", repo / ".git"},
      {"a repository without commits", empty},
      {"a plain folder", at("plain")},
      {"a missing folder", at("missing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folder_git_identity(c.path.string()), std::nullopt);
  }
}

TEST_F(FolderGitIdentityTest, GivesUpWhenTheRootIsBeyondTheLookupLimit) {
  const stdfs::path repo = at("repo");
  git_.init(repo);
  const std::string root = git_.commit(repo, "root");
  git_.commit(repo, "two");
  git_.commit(repo, "three");
  // HEAD is "three", and the root lies two parent steps away: three, two, root. A limit of 2 just
  // reaches it, while 1 stops at "two" and must give nothing, not that commit.
  EXPECT_EQ(folder_git_identity_within(repo.string(), 1), std::nullopt);
  EXPECT_EQ(folder_git_identity_within(repo.string(), 2), root);
}

}  // namespace
}  // namespace kelvane::workspace
