#include "app/git_ops/commit_counts.h"

#include <git2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/git_ops/libgit2.h"
#include "tests/app/git_ops/git_fixture.h"

namespace kelvane::git_ops {
namespace {

using testing::GitFixture;
namespace stdfs = std::filesystem;

class CommitCountsTest : public GitFixture {
 protected:
  git_oid id_of(const stdfs::path& repo, const std::string& revision) {
    git_oid id{};
    EXPECT_EQ(::git_oid_fromstr(&id, git_line(repo, {"rev-parse", revision}).c_str()), 0);
    return id;
  }

  Repository open(const stdfs::path& repo) {
    auto opened = discover(repo.string());
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? std::move(*opened) : nullptr;
  }

  // main: base, m1, m2, a merge of side, m4; side: s1, s2 from m1; topic: t1, t2 from s1 and a
  // merge of m2, its commit times older than its parents'; orphan: two commits of their own.
  stdfs::path branchy_history() {
    const auto repo = make_repo("history");
    commit_file(repo, "base.txt", "base\n", "base");
    commit_file(repo, "m.txt", "1\n", "m1");
    git(repo, {"checkout", "--quiet", "-b", "side"});
    commit_file(repo, "s.txt", "1\n", "s1");
    git(repo, {"checkout", "--quiet", "-b", "topic"});
    set_clock(-500);  // older than everything above
    commit_file(repo, "t.txt", "1\n", "t1");
    commit_file(repo, "t.txt", "2\n", "t2");
    set_clock(100);
    git(repo, {"checkout", "--quiet", "side"});
    commit_file(repo, "s.txt", "2\n", "s2");
    git(repo, {"checkout", "--quiet", "main"});
    commit_file(repo, "m.txt", "2\n", "m2");
    git(repo, {"merge", "--quiet", "--no-edit", "side"});
    commit_file(repo, "m.txt", "4\n", "m4");
    git(repo, {"checkout", "--quiet", "topic"});
    set_clock(-400);
    git(repo, {"merge", "--quiet", "--no-edit", "main~1"});
    git(repo, {"checkout", "--quiet", "--orphan", "orphan"});
    commit_file(repo, "o.txt", "1\n", "o1");
    commit_file(repo, "o.txt", "2\n", "o2");
    git(repo, {"checkout", "--quiet", "main"});
    return repo;
  }
};

TEST_F(CommitCountsTest, AheadBehindMatchesRevListLeftRight) {
  const auto repo = branchy_history();
  const Repository repository = open(repo);
  ASSERT_TRUE(repository);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"main", "side"},    {"side", "main"},  {"topic", "main"},  {"main", "topic"},
      {"topic", "side"},   {"main", "main"},  {"main", "main~3"}, {"main~3", "main"},
      {"orphan", "topic"}, {"main", "orphan"}};
  for (const auto& [local, upstream] : pairs) {
    SCOPED_TRACE(local + "..." + upstream);
    const std::string counts =
        git_line(repo, {"rev-list", "--left-right", "--count", local + "..." + upstream});
    const AheadBehind want{
        static_cast<std::uint32_t>(std::stoul(counts.substr(0, counts.find('\t')))),
        static_cast<std::uint32_t>(std::stoul(counts.substr(counts.find('\t') + 1))), false};
    const auto got = ahead_behind(repository.get(), id_of(repo, local), id_of(repo, upstream));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->ahead, want.ahead);
    EXPECT_EQ(got->behind, want.behind);
    EXPECT_FALSE(got->capped);
  }
}

TEST_F(CommitCountsTest, AWalkStopsAtItsBoundAndSaysSo) {
  const auto repo = branchy_history();
  const Repository repository = open(repo);
  ASSERT_TRUE(repository);
  const auto capped = ahead_behind(repository.get(), id_of(repo, "main"), id_of(repo, "orphan"), 3);
  ASSERT_TRUE(capped) << capped.error().display();
  EXPECT_TRUE(capped->capped);
  EXPECT_LE(capped->ahead + capped->behind, 3u);  // what the three visited commits show

  const auto unpushed = count_unpushed_commits(repository.get(), id_of(repo, "main"), 2);
  ASSERT_TRUE(unpushed);
  EXPECT_EQ(*unpushed, CommitCount{});  // no remote-tracking branch: nothing to walk

  // Exactly enough for the walk is no cap.
  const auto enough = ahead_behind(repository.get(), id_of(repo, "main"), id_of(repo, "main~1"), 2);
  ASSERT_TRUE(enough);
  EXPECT_EQ(*enough, (AheadBehind{1, 0, false}));
}

TEST_F(CommitCountsTest, UnpushedCommitsAreThoseNoRemoteTrackingBranchReaches) {
  const auto repo = make_clone("clone");
  for (int i = 0; i < 4; ++i) {
    commit_file(repo, "a.txt", std::to_string(i), "local " + std::to_string(i));
  }
  const Repository repository = open(repo);
  ASSERT_TRUE(repository);
  const auto expected = [&] {
    return static_cast<std::uint32_t>(
        std::stoul(git_line(repo, {"rev-list", "--count", "HEAD", "--not", "--remotes"})));
  };
  auto counted = count_unpushed_commits(repository.get(), id_of(repo, "HEAD"));
  ASSERT_TRUE(counted) << counted.error().display();
  EXPECT_EQ(*counted, (CommitCount{expected(), false}));
  EXPECT_EQ(counted->count, 4u);

  // A second remote that already holds two of them, and a symbolic remote reference.
  git(repo, {"update-ref", "refs/remotes/fork/main", "HEAD~2"});
  git(repo, {"symbolic-ref", "refs/remotes/fork/HEAD", "refs/remotes/fork/main"});
  counted = count_unpushed_commits(repository.get(), id_of(repo, "HEAD"));
  ASSERT_TRUE(counted) << counted.error().display();
  EXPECT_EQ(*counted, (CommitCount{expected(), false}));
  EXPECT_EQ(counted->count, 2u);

  counted = count_unpushed_commits(repository.get(), id_of(repo, "HEAD"), 1);
  ASSERT_TRUE(counted);
  EXPECT_TRUE(counted->capped);
}

}  // namespace
}  // namespace kelvane::git_ops
