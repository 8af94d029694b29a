/*
 * Tests staging, unstaging and committing, mostly by making the call in a new repository and then
 * asking git what the index, the history and the branch hold. Where the exact git command matters,
 * or a push must not really happen, a RecordingGit stands in and keeps the runs and pushes it was
 * asked for; the tests that need the real program hand over a GitProgramRunner. Several tests note
 * the head before the call and compare it afterwards, to tell whether a commit was made and on top
 * of what.
 */
#include "app/git_ops/staging.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/git_ops/git_program.h"
#include "tests/app/git_ops/git_fixture.h"
#include "tests/app/git_ops/recording_git.h"
#include "tests/support/temp_dir.h"

namespace kelvane::git_ops {
namespace {

using testing::GitFixture;
using testing::RecordingGit;
namespace stdfs = std::filesystem;

class StagingTest : public GitFixture {
 protected:
  // A repository on main with a.txt, b.txt and gone.txt committed.
  stdfs::path committed_repo(std::string_view name) {
    const auto repo = make_repo(name);
    write(repo / "a.txt", "a\n");
    write(repo / "b.txt", "b\n");
    write(repo / "gone.txt", "gone\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "--quiet", "-m", "first"});
    return repo;
  }

  // Gives one line for each path whose index entry differs from HEAD, such as "M\ta.txt", in path
  // order, and an empty string when nothing is staged.
  std::string staged(const stdfs::path& repo) {
    return git(repo, {"diff", "--cached", "--name-status"});
  }
  std::string head(const stdfs::path& repo) { return git_line(repo, {"rev-parse", "HEAD"}); }
};

TEST_F(StagingTest, StagingRunsGitOnceWithThePathsOnStandardInput) {
  using Run = RecordingGit::Run;
  const std::vector<std::string> two = {"b.txt", "dir/a.txt"};
  // The length is given because the text holds NULs and would otherwise end at the first: "b.txt"
  // and its NUL make 6 bytes, "dir/a.txt" and its NUL make 10.
  const std::string list("b.txt\0dir/a.txt\0", 16);
  struct Case {
    std::string_view name;
    bool stage;
    std::vector<std::string> paths;
    std::vector<Run> runs;
    std::string_view error;
  };
  // With no paths git is not run at all. A NUL inside a path is refused before git runs, because
  // NUL is what separates the paths in the list: "b\0c" would be read as two names. The good path
  // "a" beside it is then not staged either.
  const std::vector<Case> cases = {
      {"staging nothing runs nothing", true, {}, {}, ""},
      {"unstaging nothing runs nothing", false, {}, {}, ""},
      {"staging two paths",
       true,
       two,
       {{"/w", {"add", "--pathspec-from-file=-", "--pathspec-file-nul"}, list}},
       ""},
      {"unstaging two paths",
       false,
       two,
       {{"/w", {"restore", "--staged", "--pathspec-from-file=-", "--pathspec-file-nul"}, list}},
       ""},
      {"a path holding a NUL", true, {"a", std::string("b\0c", 3)}, {}, "路径中含有 NUL 字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordingGit git;
    const auto done = c.stage ? stage_paths("/w", c.paths, git) : unstage_paths("/w", c.paths, git);
    EXPECT_EQ(done ? std::string() : done.error().display(), c.error);
    // Comparing the whole list checks the number of runs too, so staging path by path would fail.
    EXPECT_EQ(git.runs, c.runs);
  }
}

TEST_F(StagingTest, StagesAndUnstagesExactlyTheNamedPaths) {
  const auto repo = committed_repo("repo");
  write(repo / "a.txt", "changed\n");
  write(repo / "dir" / "b.txt", "new\n");
  std::filesystem::remove(repo / "gone.txt");
  // As a pattern, "*.c" would match x.c as well. x.c has to stay untracked, which the status check
  // further down confirms.
  write(repo / "*.c", "a file named like a pattern\n");
  write(repo / "x.c", "matched by the pattern, never named\n");
  // Given as a plain argument, this name would be read as options; in the list on standard input
  // it is just a path.
  write(repo / "-n.txt", "looks like an option\n");
  write(repo / "with space.txt", "x\n");

  const GitProgramRunner git_program;
  const std::vector<std::string> paths = {"a.txt", "dir/b.txt", "gone.txt",
                                          "*.c",   "-n.txt",    "with space.txt"};
  ASSERT_TRUE(stage_paths(repo.string(), paths, git_program));
  EXPECT_EQ(staged(repo),
            "A\t*.c\nA\t-n.txt\nM\ta.txt\nA\tdir/b.txt\nD\tgone.txt\nA\twith space.txt\n");

  // Unstaging resets the index entry and leaves the working tree alone: a.txt keeps its edit and
  // shows as " M", and the new file "*.c" drops out of the index.
  const std::vector<std::string> back = {"*.c", "a.txt", "gone.txt"};
  ASSERT_TRUE(unstage_paths(repo.string(), back, git_program));
  EXPECT_EQ(staged(repo), "A\t-n.txt\nA\tdir/b.txt\nA\twith space.txt\n");
  EXPECT_EQ(git(repo, {"status", "--porcelain", "--", "a.txt", "x.c"}), " M a.txt\n?? x.c\n");

  // git's own message is passed on, without its final line feed.
  const std::vector<std::string> missing = {"nope.txt"};
  const auto failed = stage_paths(repo.string(), missing, git_program);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "fatal: pathspec 'nope.txt' did not match any files");
}

TEST_F(StagingTest, CommitsAsAskedAndReportsTheShortId) {
  struct Case {
    std::string_view name;
    std::function<void(const stdfs::path&)> prepare;
    std::string_view message;
    bool push = false;
    bool include_unstaged = false;
    std::optional<std::string_view> target;
    std::optional<std::string> push_failure;
    // The result, "#" standing for the new commit's short id; the subject and branch after, the
    // files of the new commit (empty when none was made) and what stays staged.
    std::string result;
    std::string subject;
    std::string branch;
    std::string committed;
    std::string staged_after;
  };
  // The values after the function are the message, push, include_unstaged, the target branch and
  // the push failure, then what is expected. The default message counts the files that go in:
  // .gitignore, a.txt, c.txt and new/d.txt make 4, while debug.log is ignored. Rows that commit
  // nothing expect the subject "first" of the commit already there.
  const std::vector<Case> cases = {
      {"a blank message counts every changed, staged or untracked file",
       [&](const stdfs::path& repo) {
         write(repo / "a.txt", "changed\n");
         write(repo / "c.txt", "staged\n");
         git(repo, {"add", "c.txt"});
         write(repo / "new" / "d.txt", "untracked\n");
         write(repo / ".gitignore", "*.log\n");
         git(repo, {"add", ".gitignore"});
         write(repo / "debug.log", "ignored\n");
       },
       " \n", false, true, std::nullopt, std::nullopt, "已提交 #", "Kelvane: 更新 4 个文件", "main",
       "A\t.gitignore\nM\ta.txt\nA\tc.txt\nA\tnew/d.txt\n", ""},
      {"only what is staged, under the trimmed message",
       [&](const stdfs::path& repo) {
         write(repo / "a.txt", "changed\n");
         write(repo / "b.txt", "staged\n");
         git(repo, {"add", "b.txt"});
       },
       "  fix it \n", false, false, std::nullopt, std::nullopt, "已提交 #", "fix it", "main",
       "M\tb.txt\n", ""},
      {"nothing staged", [&](const stdfs::path& repo) { write(repo / "a.txt", "changed\n"); }, "x",
       false, false, std::nullopt, std::nullopt, "没有可提交的变更", "first", "main", "", ""},
      {"nothing at all for the default message", [](const stdfs::path&) {}, "", false, true,
       std::nullopt, std::nullopt, "没有可提交的变更", "first", "main", "", ""},
      {"a target equal to the current branch switches nothing",
       [&](const stdfs::path& repo) { write(repo / "a.txt", "changed\n"); }, "on main", false, true,
       " main ", std::nullopt, "已提交 #", "on main", "main", "M\ta.txt\n", ""},
      {"a new target branch is created from HEAD",
       [&](const stdfs::path& repo) { write(repo / "a.txt", "changed\n"); }, "on feature", false,
       true, "feature", std::nullopt, "已提交 #", "on feature", "feature", "M\ta.txt\n", ""},
      {"an invalid target commits nothing",
       [&](const stdfs::path& repo) { write(repo / "a.txt", "changed\n"); }, "x", false, true,
       "bad..name", std::nullopt, "分支名无效", "first", "main", "", ""},
      {"a pushed commit", [&](const stdfs::path& repo) { write(repo / "a.txt", "changed\n"); },
       "pushed", true, true, std::nullopt, std::nullopt, "已提交并推送 #", "pushed", "main",
       "M\ta.txt\n", ""},
      {"a failed push keeps the commit",
       [&](const stdfs::path& repo) { write(repo / "a.txt", "changed\n"); }, "kept", true, true,
       std::nullopt, "git push 失败：rejected", "git push 失败：rejected", "kept", "main",
       "M\ta.txt\n", ""},
      {"staging everything takes a deleted file out as well",
       [&](const stdfs::path& repo) {
         std::filesystem::remove(repo / "gone.txt");
         write(repo / "a.txt", "changed\n");
       },
       "", false, true, std::nullopt, std::nullopt, "已提交 #", "Kelvane: 更新 2 个文件", "main",
       "M\ta.txt\nD\tgone.txt\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index, taken from the address of c within the vector, gives each repository its
    // own name. This needs c to be a reference, not a copy.
    const auto repo = committed_repo("repo-" + std::to_string(&c - cases.data()));
    c.prepare(repo);
    // Taken after prepare and before the call, so a different head afterwards means that
    // commit_changes made a commit.
    const std::string before = head(repo);
    RecordingGit git_program;
    git_program.push_failure = c.push_failure;
    const auto done =
        commit_changes(repo.string(), c.message, c.push, c.include_unstaged, c.target, git_program);
    const bool committed = head(repo) != before;
    std::string want = c.result;
    // The id is not known until the commit exists, so it is filled in here. A result without "#"
    // is compared as it stands.
    if (const std::size_t at = want.find('#'); at != std::string::npos) {
      want.replace(at, 1, git_line(repo, {"rev-parse", "--short=7", "HEAD"}));
    }
    EXPECT_EQ(done ? *done : done.error().display(), want);
    EXPECT_EQ(git_line(repo, {"log", "-1", "--format=%s"}), c.subject);
    EXPECT_EQ(git_line(repo, {"branch", "--show-current"}), c.branch);
    EXPECT_EQ(committed ? git(repo, {"show", "--name-status", "--format=", "HEAD"}) : "",
              c.committed);
    // The old head as the parent shows that exactly one commit was added, on a new target branch
    // too.
    if (committed) {
      EXPECT_EQ(git_line(repo, {"rev-parse", "HEAD~1"}), before);
    }
    EXPECT_EQ(staged(repo), c.staged_after);
    // One push is expected, and just when a commit was made; the push that is told to fail is
    // listed as well.
    EXPECT_EQ(git_program.pushes, c.push && committed ? std::vector<std::string>{repo.string()}
                                                      : std::vector<std::string>{});
    EXPECT_EQ(git_line(repo, {"rev-parse", "main"}),
              c.branch == "main" ? head(repo) : before);  // another branch leaves main alone
  }
}

TEST_F(StagingTest, CommitFaultsAreWordedByTheirCause) {
  const RecordingGit recording;
  // No commit yet: the first one is a root commit.
  const auto unborn = make_repo("unborn");
  write(unborn / "a.txt", "1\n");
  git(unborn, {"add", "a.txt"});
  auto done = commit_changes(unborn.string(), "root", false, false, std::nullopt, recording);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(git_line(unborn, {"rev-list", "--count", "HEAD"}), "1");
  EXPECT_EQ(git_line(unborn, {"log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
            "Ada <ada@example.com>|Ada <ada@example.com>");
  // Nothing staged, as the panel sends it: every file of the unborn branch goes in.
  const auto untracked_only = make_repo("untracked-only");
  write(untracked_only / "b.txt", "1\n");
  done = commit_changes(untracked_only.string(), "all", false, true, std::nullopt, recording);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(git_line(untracked_only, {"ls-tree", "--name-only", "HEAD"}), "b.txt");

  // Without an identity in any configuration.
  set_global_config("[init]\n\tdefaultBranch = main\n");
  // Repositories used from here on have no user.name to fall back on, so this part has to come
  // after the commits above, which need one.
  const auto anonymous = make_repo("anonymous");
  write(anonymous / "a.txt", "1\n");
  git(anonymous, {"add", "a.txt"});
  done = commit_changes(anonymous.string(), "who", false, false, std::nullopt, recording);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(),
            "config value 'user.name' was not found; class=Config (7); code=NotFound (-3)");

  done = commit_changes((root() / "nowhere").string(), "x", false, false, std::nullopt, recording);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().display().starts_with("不是 Git 仓库：")) << done.error().display();
  EXPECT_TRUE(recording.pushes.empty());
}

TEST_F(StagingTest, AMergeIsCommittedOnlyOnceItsConflictsAreResolved) {
  const RecordingGit recording;
  const auto repo = make_repo("conflicted");
  merge_with_conflict(repo, "f.txt");
  const std::string before = head(repo);
  // Keeps the text with its conflict markers, to show that a refused commit did not rewrite the
  // file.
  const std::string marked = kelvane::testing::read_file(repo / "f.txt");
  // Whether the staged files or every change is asked for, nothing is committed while a path is
  // unmerged, and the conflict stays in the tree as it was.
  for (const bool include_unstaged : {false, true}) {
    // Both passes use the same repository, which works because a refused commit leaves head, file
    // and conflict in place. With include_unstaged, staging everything first would mark f.txt as
    // resolved with the markers still in it.
    SCOPED_TRACE(include_unstaged);
    const auto done =
        commit_changes(repo.string(), "", false, include_unstaged, std::nullopt, recording);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "有未解决的冲突：请先解决冲突并暂存文件，再提交");
    EXPECT_EQ(head(repo), before);
    EXPECT_EQ(kelvane::testing::read_file(repo / "f.txt"), marked);
    EXPECT_EQ(git(repo, {"diff", "--name-only", "--diff-filter=U"}), "f.txt\n");
  }

  // Resolved and staged, the commit concludes the merge: both heads are its parents.
  const std::string theirs = git_line(repo, {"rev-parse", "MERGE_HEAD"});
  write(repo / "f.txt", "ours and theirs\n");
  // Adding the file replaces its conflict entries in the index with a single one, which is how git
  // marks a path as resolved.
  git(repo, {"add", "f.txt"});
  const auto done =
      commit_changes(repo.string(), "merge other", false, false, std::nullopt, recording);
  ASSERT_TRUE(done) << done.error().display();
  // %P prints the parents in order: the branch's old head, then the merged one. The merged id was
  // read before the commit, since MERGE_HEAD is gone after it.
  EXPECT_EQ(git_line(repo, {"log", "-1", "--format=%P"}), before + " " + theirs);
  EXPECT_NE(try_git(repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).exit_code, 0);
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
}

TEST_F(StagingTest, ACommitIsPushedToOriginAndKeptWhenThePushFails) {
  const auto clone = make_clone("repo");
  const auto origin = root() / "repo-origin.git";
  git(clone, {"remote", "set-url", "origin", "file://" + origin.string()});
  write(clone / "a.txt", "changed\n");
  auto done =
      commit_changes(clone.string(), "pushed", true, true, std::nullopt, GitProgramRunner{});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "已提交并推送 " + head(clone).substr(0, 7));
  // Asked of the bare origin itself, so this proves that the commit arrived there.
  EXPECT_EQ(git_line(origin, {"rev-parse", "refs/heads/main"}), head(clone));

  // An origin that is gone: the push fails with git's words and the commit stays.
  git(clone, {"remote", "set-url", "origin", "file://" + (root() / "gone.git").string()});
  const std::string before = head(clone);
  write(clone / "a.txt", "again\n");
  done = commit_changes(clone.string(), "local only", true, true, std::nullopt, GitProgramRunner{});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().display().starts_with("git push 失败：")) << done.error().display();
  // One commit sits on top of the old head: the failed push neither undid it nor led to another.
  EXPECT_EQ(git_line(clone, {"rev-parse", "HEAD~1"}), before);
  EXPECT_EQ(git_line(clone, {"log", "-1", "--format=%s"}), "local only");
}

}  // namespace
}  // namespace kelvane::git_ops
