/*
 * Compares list_commits with what git log says about the same repository, then checks its upper
 * bound and a branch without commits. The fixture's clock gives each commit of the small history a
 * later time than the one before, so the newest-first order is fixed. The long history is dated by
 * its own script instead, one second per commit.
 */
#include "app/git_ops/history.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/capabilities/session/checkpoint_paths.h"
#include "tests/app/git_ops/git_fixture.h"

namespace kelvane::git_ops {
namespace {

using testing::GitFixture;
namespace stdfs = std::filesystem;

class ListCommitsTest : public GitFixture {
 protected:
  // `git log -n limit` of HEAD as commit items: the id's first seven digits and the subject.
  std::vector<GitCommitItem> git_log(const stdfs::path& repo, int limit) {
    std::vector<GitCommitItem> items;
    for (const std::string& record : vintrel::session::nul_records(
             git(repo, {"log", "-z", "--format=%H %s", "-n", std::to_string(limit), "HEAD"}))) {
      // A record is a 40-digit id, a space and the subject, so the subject starts at offset 41.
      // The NUL separators of -z keep records apart whatever the subject contains.
      items.push_back({record.substr(0, 7), record.substr(41)});
    }
    return items;
  }
};

TEST_F(ListCommitsTest, ListsTheNewestCommitsAsGitLogDoes) {
  // Ten commits: a side branch merged back, and a message of several lines.
  const auto repo = make_repo("history");
  commit_file(repo, "a.txt", "1\n", "first");
  commit_file(repo, "a.txt", "2\n", "second");
  git(repo, {"checkout", "--quiet", "-b", "side"});
  commit_file(repo, "s.txt", "1\n", "side one");
  commit_file(repo, "s.txt", "2\n", "side two");
  git(repo, {"checkout", "--quiet", "main"});
  commit_file(repo, "a.txt", "3\n", "third");
  commit_file(repo, "a.txt", "4\n", "fourth");
  // Both branches have moved on since the fork, so git makes a real merge commit, which is one of
  // the ten; --no-edit keeps it from opening an editor.
  git(repo, {"merge", "--quiet", "--no-edit", "side"});
  write(repo / "a.txt", "5\n");
  git(repo, {"commit", "--quiet", "-a", "-m", "fifth\nwith a body\n\nand a second paragraph"});
  commit_file(repo, "a.txt", "6\n", "sixth");
  commit_file(repo, "a.txt", "7\n", "seventh");
  ASSERT_EQ(git_line(repo, {"rev-list", "--count", "HEAD"}), "10");

  struct Case {
    std::uint32_t limit;
    std::size_t listed;
    bool truncated;
  };
  // The edge lies between 9 and 10: nine of ten leaves one out, while a limit equal to the count
  // is complete. A limit of 0 lists nothing but is truncated, because commits exist.
  for (const Case& c : std::vector<Case>{{0, 0, true},
                                         {3, 3, true},
                                         {9, 9, true},
                                         {10, 10, false},
                                         {11, 10, false},
                                         {1000, 10, false}}) {
    SCOPED_TRACE(c.limit);
    const auto listed = list_commits(repo.string(), c.limit);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->commits.size(), c.listed);
    EXPECT_EQ(listed->truncated, c.truncated);
    if (c.listed > 0) {
      // git log is asked for the expected count, not the limit, and both the order and the
      // subjects must agree.
      EXPECT_EQ(listed->commits, git_log(repo, static_cast<int>(c.listed)));
    }
  }
  const auto three = list_commits(repo.string(), 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->commits[0].subject, "seventh");
  // The subject is the whole first paragraph with its lines joined by spaces; the second paragraph
  // is left out.
  EXPECT_EQ(three->commits[2].subject, "fifth with a body");
}

TEST_F(ListCommitsTest, NoLimitListsMoreThanItsBound) {
  // One commit more than the bound, written by fast-import in one go.
  const auto repo = make_repo("long");
  std::string script;
  // The loop includes the bound itself, giving messages c0 up to c followed by the bound.
  for (std::uint32_t i = 0; i <= kMaxListedCommits; ++i) {
    const std::string message = "c" + std::to_string(i);
    // Marks start at 1, so commit i has mark i + 1 and its parent is mark i: c1 is mark :2 and
    // comes from :1. The data line carries the exact byte count, 3 for "c10".
    script += "commit refs/heads/main\nmark :" + std::to_string(i + 1) +
              "\ncommitter Ada <ada@example.com> " + std::to_string(1'700'000'000 + i) +
              " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
    if (i > 0) script += "from :" + std::to_string(i) + "\n";
    script += "\n";
  }
  // try_git is used because the script has to arrive on standard input, which git does not offer.
  ASSERT_EQ(try_git(repo, {"fast-import", "--quiet"}, script).exit_code, 0);

  const auto listed = list_commits(repo.string(), std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->commits.size(), kMaxListedCommits);
  EXPECT_TRUE(listed->truncated);
  EXPECT_EQ(listed->commits.front().subject, "c" + std::to_string(kMaxListedCommits));
  // One commit does not fit, and it is the oldest, c0, so the list ends at c1.
  EXPECT_EQ(listed->commits.back().subject, "c1");
}

TEST_F(ListCommitsTest, FailsWithoutCommitsEvenForALimitOfZero) {
  const auto repo = make_repo("unborn");
  // A limit of 0 succeeds when there are commits, so it must not hide the missing branch here. The
  // expected text names main because the fixture's configuration makes it the first branch.
  for (const std::uint32_t limit : {0u, 5u}) {
    const auto listed = list_commits(repo.string(), limit);
    ASSERT_FALSE(listed);
    // The walk's start reports the missing reference with libgit2's generic code, so no
    // "; code=" part follows.
    EXPECT_EQ(listed.error().display(),
              "reference 'refs/heads/main' not found; class=Reference (4)");
  }
}

}  // namespace
}  // namespace kelvane::git_ops
