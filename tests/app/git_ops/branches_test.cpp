/*
 * Tests branch listing, switching and creation on real repositories, using git's own command
 * output as the reference for what should have happened. Listings are compared with one rebuilt
 * from git's references, while switching and creating are checked through both the returned text
 * and the branch the repository ends up on. Refusals must leave the branch, the references and
 * local edits as they were.
 */
#include "app/git_ops/branches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/git_ops/git_fixture.h"

namespace kelvane::git_ops {
namespace {

using testing::GitFixture;
namespace stdfs = std::filesystem;

class BranchesTest : public GitFixture {
 protected:
  // Gives an empty line when HEAD is detached, since no branch is current then.
  std::string current(const stdfs::path& repo) {
    return git_line(repo, {"branch", "--show-current"});
  }
  std::string local_branches(const stdfs::path& repo) {
    return git(repo, {"for-each-ref", "--format=%(refname)", "refs/heads"});
  }

  // The branch list as git's references give it: local short names, remote-tracking names
  // without "refs/remotes/", sorted, a remote name equal to a local one left out.
  std::vector<GitBranchItem> expected_branches(const stdfs::path& repo) {
    // On a detached HEAD this is empty, so no item below is marked current.
    const std::string head = git_line(repo, {"branch", "--show-current"});
    std::vector<GitBranchItem> items;
    // Local references come first, and the sort and the removal of duplicates below depend on
    // that.
    for (const auto& [prefix, remote] : std::vector<std::pair<std::string, bool>>{
             {"refs/heads/", false}, {"refs/remotes/", true}}) {
      std::string listed = git(repo, {"for-each-ref", "--format=%(refname)", prefix});
      std::size_t at = 0;
      while (at < listed.size()) {
        const std::size_t end = listed.find('\n', at);
        // Drops the prefix and stops before the newline: "refs/heads/feature" loses 11 characters
        // and leaves "feature".
        const std::string name = listed.substr(at + prefix.size(), end - at - prefix.size());
        items.push_back({name, !remote && name == head, remote});
        at = end + 1;
      }
    }
    // The sort must be stable: a local "origin/main" then stays ahead of the remote-tracking one
    // of the same name, and std::unique, which keeps the first of equal neighbours, drops the
    // remote one.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    items.erase(std::unique(items.begin(), items.end(),
                            [](const auto& a, const auto& b) { return a.name == b.name; }),
                items.end());
    return items;
  }
};

TEST_F(BranchesTest, ListsLocalAndRemoteBranchesAsGitReferencesDo) {
  const auto repo = make_clone("clone");
  git(repo, {"checkout", "--quiet", "-b", "feature"});
  commit_file(repo, "f.txt", "1\n", "feature");
  git(repo, {"branch", "zeta"});
  git(repo, {"branch", "origin/main"});  // a local branch that shadows the remote-tracking one
  git(repo, {"push", "--quiet", "origin", "feature"});

  auto listed = list_branches(repo.string());
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, expected_branches(repo));
  // Flattens each item to text, "*" for current and "@" for remote, so the list can also be
  // compared with names written out by hand, independently of expected_branches().
  const std::vector<std::string> names = [&] {
    std::vector<std::string> out;
    for (const auto& item : *listed)
      out.push_back(item.name + (item.current ? "*" : "") + (item.remote ? "@" : ""));
    return out;
  }();
  // "origin/main" has no "@" because the local branch replaced the remote one. "origin/HEAD", the
  // reference a clone keeps for the remote's default branch, is listed like the others.
  EXPECT_EQ(names, (std::vector<std::string>{"feature*", "main", "origin/HEAD@", "origin/feature@",
                                             "origin/main", "zeta"}));

  git(repo, {"checkout", "--quiet", "--detach", "HEAD"});
  listed = list_branches(repo.string());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(
      std::none_of(listed->begin(), listed->end(), [](const auto& b) { return b.current; }));

  // A repository without commits has no branch references yet, so the list is empty and not an
  // error.
  const auto unborn = make_repo("unborn");
  listed = list_branches(unborn.string());
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(listed->empty());
}

TEST_F(BranchesTest, CheckoutSwitchesToAnExistingLocalBranchOnly) {
  const auto repo = make_repo("repo");
  commit_file(repo, "a.txt", "main\n", "first");
  git(repo, {"branch", "other"});
  git(repo, {"checkout", "--quiet", "other"});
  // The two branches now hold different versions of a.txt, which is what makes the later
  // uncommitted edit block a switch.
  commit_file(repo, "a.txt", "other\n", "on other");
  git(repo, {"checkout", "--quiet", "main"});

  struct Case {
    std::string_view name;
    std::string_view branch;
    std::string_view result;  // the returned name, or the error's text
    std::string_view now_on;
  };
  // Rows run in order on one repository: the first leaves it on "other", the second brings it back
  // to "main", and the refusals must then stay there. Names are trimmed first, so the error for "
  // nope " quotes "nope".
  const std::vector<Case> cases = {
      {"padded name", "  other\t", "other", "other"},
      {"back again", "main", "main", "main"},
      {"blank", " \n", "分支名不能为空", "main"},
      {"no such branch", " nope ", "本地分支不存在：nope", "main"},
      {"option-like name", "-f", "分支名无效", "main"},
      {"name git refuses", "a..b", "分支名无效", "main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto switched = checkout_branch(repo.string(), c.branch);
    EXPECT_EQ(switched ? *switched : switched.error().display(), c.result);
    EXPECT_EQ(current(repo), c.now_on);
  }
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");

  // A local change the switch would overwrite: nothing moves.
  write(repo / "a.txt", "local\n");
  const auto refused = checkout_branch(repo.string(), "other");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("切换分支失败：")) << refused.error().display();
  EXPECT_EQ(current(repo), "main");
  // " M" marks a change that isn't staged: the refused switch kept the user's edit instead of
  // overwriting it.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), " M a.txt\n");
}

TEST_F(BranchesTest, CreateChecksTheNameBeforeCreatingAnything) {
  const auto repo = make_repo("repo");
  commit_file(repo, "a.txt", "1\n", "first");
  git(repo, {"branch", "existing"});
  const std::string before = local_branches(repo);

  struct Case {
    std::string_view name;
    std::string_view branch;
    std::string_view error;
  };
  // The message depends on the rule broken: a blank name and a trailing slash have their own
  // texts, the others share one. The control character's literal is split because "\x01b" would be
  // read as one hexadecimal escape, and the NUL name needs its length of 3, or the view would end
  // at the NUL.
  const std::vector<Case> refused = {
      {"blank", "   ", "分支名不能为空"},
      {"ends with a slash", "feature/", "分支名不能以 '/' 结尾"},
      {"starts with a hyphen", "-x", "分支名无效"},
      {"two dots", "a..b", "分支名无效"},
      {"ends with a dot", "a.", "分支名无效"},
      {"a blank inside", "a b", "分支名无效"},
      {"at and brace", "a@{1}", "分支名无效"},
      {"starts with a slash", "/a", "分支名无效"},
      // What only git's own reference-name rules refuse.
      {"a .lock component", "topic.lock", "分支名无效"},
      {"a tilde", "a~1", "分支名无效"},
      {"a caret", "a^", "分支名无效"},
      {"a colon", "a:b", "分支名无效"},
      {"a question mark", "a?", "分支名无效"},
      {"a bracket", "a[b", "分支名无效"},
      {"a backslash", "a\\b", "分支名无效"},
      {"a control character",
       "a\x01"
       "b",
       "分支名无效"},
      {"an empty component", "a//b", "分支名无效"},
      {"a component starting with a dot", "a/.b", "分支名无效"},
      {"a NUL", std::string_view("a\0b", 3), "分支名无效"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const auto created = create_and_checkout_branch(repo.string(), c.branch);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(), c.error);
    // Comparing the whole reference list after each refusal shows that no branch was created under
    // this or any altered name.
    EXPECT_EQ(local_branches(repo), before);
    EXPECT_EQ(current(repo), "main");
  }

  // An existing branch is switched to; a new one is created at HEAD's commit.
  auto created = create_and_checkout_branch(repo.string(), " existing ");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(*created, "existing");
  EXPECT_EQ(current(repo), "existing");
  // The unchanged list proves that the padded name was trimmed and matched the existing branch
  // instead of making a second one.
  EXPECT_EQ(local_branches(repo), before);

  created = create_and_checkout_branch(repo.string(), "feature/new-thing");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(*created, "feature/new-thing");
  EXPECT_EQ(current(repo), "feature/new-thing");
  // HEAD was on "existing" when the branch was made, so both names must resolve to the same
  // commit.
  EXPECT_EQ(git_line(repo, {"rev-parse", "feature/new-thing"}),
            git_line(repo, {"rev-parse", "existing"}));

  // Without any commit there is no HEAD to branch from.
  const auto unborn = make_repo("unborn");
  // The name is valid here, so the failure comes from looking up HEAD: it points to "main", which
  // has no commit yet, and that error's full text is passed on.
  created = create_and_checkout_branch(unborn.string(), "topic");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(),
            "reference 'refs/heads/main' not found; class=Reference (4); code=UnbornBranch (-9)");
}

}  // namespace
}  // namespace kelvane::git_ops
