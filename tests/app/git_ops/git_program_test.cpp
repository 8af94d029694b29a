#include "app/git_ops/git_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/git_ops/git_fixture.h"
#include "tests/support/scoped_env.h"

namespace kelvane::git_ops {
namespace {

using testing::GitFixture;

class GitProgramTest : public GitFixture {};

TEST_F(GitProgramTest, AFailureIsWordedByWhatGitPrinted) {
  const auto repo = make_repo("repo");
  commit_file(repo, "a.txt", "1\n", "first");
  write(repo / "a.txt", "2\n");
  // What the product inherits must not steer its git: an outside GIT_DIR is dropped.
  const kelvane::testing::ScopedEnv outside_dir("GIT_DIR", (root() / "elsewhere").string());

  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view input;
    std::string_view error;  // "" for success; "*" for git's standard output
  };
  const std::vector<Case> cases = {
      {"success", {"status", "--porcelain"}, "", ""},
      {"standard error", {"rev-parse", "--verify", "nope"}, "", "fatal: Needed a single revision"},
      {"standard output when standard error is empty",
       {"diff", "--exit-code", "--stat"},
       "",
       "a.txt | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)"},
      {"nothing printed", {"diff", "--quiet"}, "", "git diff --quiet 失败"},
      {"input on standard input", {"hash-object", "--stdin"}, "text\n", ""},
  };
  const GitProgramRunner git_program;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ran = git_program.run_git(repo.string(), c.args, c.input);
    EXPECT_EQ(ran ? std::string() : ran.error().display(), c.error);
  }

  const std::vector<std::string> status = {"status"};
  const auto not_started = git_program.run_git((root() / "missing").string(), status, "");
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().display().starts_with("执行 git 失败："))
      << not_started.error().display();
}

}  // namespace
}  // namespace kelvane::git_ops
