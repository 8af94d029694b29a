#include "app/git_ops/git_program.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/app/git_ops/git_fixture.h"
#include "tests/support/scoped_env.h"

namespace kelvane::git_ops {
namespace {

using testing::GitFixture;
namespace stdfs = std::filesystem;

class GitProgramTest : public GitFixture {
 protected:
  // A clone whose "origin" is its bare repository reached through a file:// address.
  stdfs::path clone_over_file_url(std::string_view name) {
    // Only the address changes: the remote-tracking refs and the upstream of main made by the
    // clone stay, so the clone still counts as fetched.
    const auto clone = make_clone(name);
    git(clone, {"remote", "set-url", "origin", "file://" + origin_of(name).string()});
    return clone;
  }
  // Follows the naming of make_clone: "repo" gives repo-origin.git below the root. The two must
  // change together.
  stdfs::path origin_of(std::string_view name) const {
    return root() / (std::string(name) + "-origin.git");
  }
  std::string rev(const stdfs::path& repo, const std::string& what) {
    return git_line(repo, {"rev-parse", what});
  }
};

TEST_F(GitProgramTest, AFailureIsWordedByWhatGitPrinted) {
  const auto repo = make_repo("repo");
  commit_file(repo, "a.txt", "1\n", "first");
  // Left uncommitted, so that the diff cases below have a change to report.
  write(repo / "a.txt", "2\n");
  // What the product inherits must not steer its git: an outside GIT_DIR is dropped.
  const kelvane::testing::ScopedEnv outside_dir("GIT_DIR", (root() / "elsewhere").string());

  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view input;
    std::string_view error;  // "" for success; "*" for git's standard output
  };
  // The cases go down the sources of the message: standard error, then standard output, then the
  // command line itself. diff --exit-code and --quiet exit with 1 on a change without writing to
  // standard error. The expected --stat text lacks the space git prints before "a.txt" but keeps
  // the one before "1 file", so only the outer whitespace is trimmed.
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
    // Success maps to an empty string, so one comparison covers both outcomes and an unexpected
    // failure shows its message.
    EXPECT_EQ(ran ? std::string() : ran.error().display(), c.error);
  }

  const std::vector<std::string> status = {"status"};
  // The working folder does not exist, so git never runs and there is no output to quote.
  const auto not_started = git_program.run_git((root() / "missing").string(), status, "");
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().display().starts_with("执行 git 失败："))
      << not_started.error().display();
}

TEST_F(GitProgramTest, PushSetsTheUpstreamOnceAndThenPushesPlainly) {
  const auto clone = clone_over_file_url("repo");
  const auto origin = origin_of("repo");
  git(clone, {"checkout", "--quiet", "-b", "feature"});
  commit_file(clone, "a.txt", "1\n", "first on feature");
  const GitProgramRunner program;

  // A branch created from local main has no upstream, so this is the push that has to set it.
  ASSERT_TRUE(program.push_to_origin(clone.string()));
  EXPECT_EQ(rev(origin, "refs/heads/feature"), rev(clone, "HEAD"));
  // The @{upstream} form resolves only when an upstream is configured, so this proves more than
  // the commit having arrived.
  EXPECT_EQ(git_line(clone, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");

  commit_file(clone, "a.txt", "2\n", "second on feature");
  // Now the upstream exists; comparing the refs again shows that the second commit travelled too.
  ASSERT_TRUE(program.push_to_origin(clone.string()));
  EXPECT_EQ(rev(origin, "refs/heads/feature"), rev(clone, "HEAD"));

  // A detached HEAD has no branch of its name: the push names "HEAD", which git refuses to
  // send without a destination, and that refusal is the message.
  git(clone, {"checkout", "--quiet", "--detach"});
  const auto detached = program.push_to_origin(clone.string());
  ASSERT_FALSE(detached);
  EXPECT_TRUE(detached.error().display().starts_with("git push 失败："))
      << detached.error().display();
}

TEST_F(GitProgramTest, PushFailuresAreWorded) {
  const GitProgramRunner program;
  const auto outside = program.push_to_origin((root() / "nowhere").string());
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().display().starts_with("不是 Git 仓库："))
      << outside.error().display();

  // The origin is behind a commit the clone does not have: git refuses, and says so on stderr.
  const auto clone = clone_over_file_url("repo");
  const auto other = root() / "other";
  git(root(), {"clone", "--quiet", "file://" + origin_of("repo").string(), other.string()});
  commit_file(other, "b.txt", "theirs\n", "theirs");
  git(other, {"push", "--quiet"});
  // Both commits have the same parent, so the clone's main is not a descendant of origin's main
  // and the push is not a fast-forward.
  commit_file(clone, "b.txt", "ours\n", "ours");
  const auto rejected = program.push_to_origin(clone.string());
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().display().starts_with("git push 失败："))
      << rejected.error().display();
  EXPECT_NE(rejected.error().display().find("rejected"), std::string::npos)
      << rejected.error().display();

  // No git on PATH: the push cannot start.
  const kelvane::testing::ScopedEnv no_git("PATH", root().string());
  const auto not_started = program.push_to_origin(clone.string());
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().display().starts_with("执行 git push 失败："))
      << not_started.error().display();
}

TEST_F(GitProgramTest, PushOnlyPushesWhatIsAheadOrNeverPushed) {
  const GitProgramRunner program;
  // An empty bare repository added as origin to `repo`, which has never fetched from it.
  const auto add_new_origin = [&](const stdfs::path& repo) {
    const auto origin = root() / (repo.filename().string() + "-new.git");
    git(root(), {"init", "--quiet", "--bare", origin.string()});
    git(repo, {"remote", "add", "origin", "file://" + origin.string()});
    return origin;
  };
  // Builders run inside the loop, so a failed setup is traced to its case. They share one root, so
  // each needs its own repository name.
  struct Case {
    std::string_view name;
    std::function<stdfs::path()> build;  // the repository to push from
    std::string_view error;              // "" when the push must happen
    std::string_view branch = "main";    // the branch that must reach origin, with its upstream
  };
  const std::vector<Case> cases = {
      {"one commit above the upstream",
       [&] {
         const auto clone = clone_over_file_url("ahead");
         commit_file(clone, "a.txt", "1\n", "one above the upstream");
         return clone;
       },
       ""},
      {"the first push to a new origin never fetched",
       [&] {
         const auto repo = make_repo("first");
         commit_file(repo, "a.txt", "1\n", "first");
         add_new_origin(repo);
         return repo;
       },
       ""},
      {"a new branch of a fetched clone",
       [&] {
         const auto clone = clone_over_file_url("topic");
         // The topic branch has no commit beyond origin/main, yet it must be pushed: origin does
         // not have a branch of that name.
         git(clone, {"checkout", "--quiet", "-b", "topic"});
         return clone;
       },
       "", "topic"},
      {"up to date with the upstream", [&] { return clone_over_file_url("same"); },
       "没有可推送的提交"},
      {"no commit yet",
       [&] {
         const auto repo = make_repo("unborn");
         add_new_origin(repo);
         return repo;
       },
       "没有可推送的提交"},
      {"no commit and no remote", [&] { return make_repo("bare-local"); }, "没有可推送的提交"},
      {"commits but no remote",
       [&] {
         const auto repo = make_repo("local");
         commit_file(repo, "a.txt", "1\n", "first");
         return repo;
       },
       "仓库缺少 origin 远端，无法推送"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path repo = c.build();
    const auto pushed = push_only(repo.string(), program);
    if (!c.error.empty()) {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error().display(), c.error);
      // A refused push has no refs to compare, so the checks below are for successful cases only.
      continue;
    }
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_EQ(*pushed, "已推送");
    const std::string branch(c.branch);
    // git moves the remote-tracking ref when a push succeeds, and creates it on a first push, so
    // equality with HEAD shows that this branch was sent.
    EXPECT_EQ(git_line(repo, {"rev-parse", "refs/remotes/origin/" + branch}), rev(repo, "HEAD"));
    EXPECT_EQ(git_line(repo, {"rev-parse", "--abbrev-ref", branch + "@{upstream}"}),
              "origin/" + branch);
  }

  const auto outside = push_only((root() / "nowhere").string(), program);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().display().starts_with("不是 Git 仓库："))
      << outside.error().display();
}

TEST_F(GitProgramTest, PatchesGoToGitOnStandardInput) {
  const auto repo = make_repo("repo");
  commit_file(repo, "a.txt", "one\ntwo\n", "first");
  const std::string patch = "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n";
  const std::vector<std::string> apply = {"apply"};
  ASSERT_TRUE(git_apply_patch(repo.string(), apply, patch));
  // git apply without --index changes the work tree only, so the change shows up as an unstaged
  // diff.
  EXPECT_EQ(git(repo, {"diff", "--name-only"}), "a.txt\n");

  // The file now reads "TWO" where the patch expects "two", so the same patch no longer matches.
  const auto again = git_apply_patch(repo.string(), apply, patch);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("patch does not apply"), std::string::npos)
      << again.error().display();

  // git that never reads its input: the patch cannot be written whole.
  const std::vector<std::string> no_reader = {"--version"};
  // 4 MiB is far more than a pipe buffers, so the write is still under way when git exits and the
  // pipe breaks. A short patch could fit in the buffer and hide the failure.
  const auto unread = git_apply_patch(repo.string(), no_reader, std::string(4 << 20, 'x'));
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().display().starts_with("写入 patch 失败："))
      << unread.error().display();

  const auto not_started = git_apply_patch((root() / "missing").string(), apply, patch);
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().display().starts_with("执行 git 失败："))
      << not_started.error().display();
}

}  // namespace
}  // namespace kelvane::git_ops
