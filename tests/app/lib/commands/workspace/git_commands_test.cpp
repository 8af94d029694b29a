/*
 * Calls the git query commands by name through the fixture's ok and refused helpers and compares
 * their JSON answers and refusal texts. SetUp builds a real repository and a plain folder before
 * each test, and a test that needs more history or changed files adds them itself before its first
 * query. The plain folder shows which commands answer false or null outside a repository and which
 * refuse. git_diff has one more precondition than the other queries: its folder must first have
 * been opened with workspace_open.
 */
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/git_ops/status.h"
#include "tests/app/lib/commands/workspace/workspace_command_fixture.h"
#include "tests/support/child_program.h"

namespace kelvane::workspace_commands::testing {
namespace {

namespace fs = std::filesystem;

// Driven by EveryQueryNeedsItsFolderAsText; a query that is not in this list is not covered by
// that check.
constexpr std::string_view kQueries[] = {
    "git_list_commits",   "git_list_branches", "git_is_repo",
    "git_current_branch", "git_repo_status",   "git_tree_statuses",
    "git_gh_status",      "git_can_create_pr", "git_diff",
};

// A repository on "main" with a committed "a.txt" and a branch "feature", and a plain folder.
class GitQueryTest : public WorkspaceCommandTest {
 protected:
  void SetUp() override {
    // OpenSSL loads its configuration once per process, on the first thread that asks; loaded on
    // a pool thread (a query's job), it leaves that thread's error state behind, which the leak
    // checker reports. Load it on the test's own thread first.
    ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
    WorkspaceCommandTest::SetUp();
    // A skip in SetUp returns at once and gtest then does not run the test body, so no test sees
    // repo_ or plain_ still empty.
    if (!kelvane::testing::find_program("git")) GTEST_SKIP() << "git is not installed";
    repo_ = make_repo("repo");
    plain_ = folder("plain");
  }

  // `count` empty commits "c1", "c2", ... on top of "main", made by one git process.
  void add_commits(int count) {
    std::string stream;
    for (int i = 1; i <= count; ++i) {
      // The newline belongs to the subject so that size() counts it. fast-import reads exactly the
      // announced number of bytes: "c1\n" is sent as "data 3", "c10\n" as "data 4".
      const std::string subject = "c" + std::to_string(i) + "\n";
      // The commit number is also the committer time in seconds, so a later commit is also a newer
      // one and c60 comes first in a log sorted by date.
      stream += "commit refs/heads/main\ncommitter t <t@example.com> " + std::to_string(i) +
                " +0000\ndata " + std::to_string(subject.size()) + "\n" + subject;
      // Only the first commit has to name the existing tip as its parent; later ones continue the
      // branch that this stream is building. Without it the first commit would have no parent, and
      // fast-import would not move "main" to a history that lacks its old tip.
      if (i == 1) stream += "from refs/heads/main^0\n";
      stream += "\n";
    }
    git_in(repo_, {"fast-import", "--quiet"}, stream);
  }

  std::string repo_;
  std::string plain_;
};

TEST_F(GitQueryTest, TheCommitLimitDefaultsToTwentyAndIsCappedAtFifty) {
  // Sixty is more than the cap, so an answer of 50 comes from the cap and not from the history
  // running out.
  add_commits(60);
  struct Case {
    std::string_view name;
    Json limit;  // null: not given
    std::size_t listed;
  };
  const Case cases[] = {
      {"absent", nullptr, 20}, {"five", 5, 5},           {"fifty", 50, 50},
      {"fifty-one", 51, 50},   {"a thousand", 1000, 50}, {"zero", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json args{{"workingDir", repo_}};
    // The key is left out altogether for null, so "absent" tests a missing argument; an explicit
    // null is sent after the loop and also means 20.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    const Json listed = ok("git_list_commits", args);
    ASSERT_EQ(listed.size(), c.listed);
    // A limit of zero gives an empty list, which has no first element to look at.
    if (c.listed > 0) {
      EXPECT_EQ(listed[0]["subject"], "c60");
      EXPECT_EQ(listed[0]["sha"].get<std::string>().size(), 7U);
    }
  }
  EXPECT_EQ(ok("git_list_commits", Json{{"workingDir", repo_}, {"limit", nullptr}}).size(), 20U);
  // These are refused while the arguments are read; a negative limit is not raised to zero, nor is
  // the text "5" turned into a number.
  for (const Json& limit : {Json(-1), Json("5"), Json(2.5)}) {
    SCOPED_TRACE(limit.dump());
    EXPECT_TRUE(refused("git_list_commits", Json{{"workingDir", repo_}, {"limit", limit}})
                    .starts_with("invalid args `limit` for command `git_list_commits`"));
  }
}

TEST_F(GitQueryTest, EveryQueryNeedsItsFolderAsText) {
  for (const std::string_view command : kQueries) {
    SCOPED_TRACE(command);
    // Only the common start of the message is compared, since a missing key and a value of the
    // wrong type go on with different reasons.
    const std::string expected = "invalid args `workingDir` for command `" + std::string(command);
    EXPECT_TRUE(refused(command, Json::object()).starts_with(expected));
    EXPECT_TRUE(refused(command, Json{{"workingDir", 7}}).starts_with(expected));
  }
}

TEST_F(GitQueryTest, AnswersWhatTheRepositoryHolds) {
  // One tracked file is changed and one untracked file is added; the status counts both as
  // unstaged.
  put(fs::path(repo_) / "a.txt", "one\ntwo\n");
  put(fs::path(repo_) / "new.txt", "new\n");
  const Json args{{"workingDir", repo_}};

  EXPECT_EQ(ok("git_is_repo", args), true);
  EXPECT_EQ(ok("git_current_branch", args), "main");
  const Json branches = ok("git_list_branches", args);
  ASSERT_EQ(branches.size(), 2U) << branches;
  for (const Json& branch : branches) {
    EXPECT_EQ(branch["current"], branch["name"] == "main") << branch;
  }
  const Json status = ok("git_repo_status", args);
  EXPECT_EQ(status["branch"], "main");
  EXPECT_EQ(status["hasUnstaged"], true);
  EXPECT_EQ(status["unstagedPaths"], Json({"a.txt", "new.txt"}));
  const Json tree = ok("git_tree_statuses", args);
  EXPECT_EQ(tree["repoRoot"], repo_);
  ASSERT_EQ(tree["entries"].size(), 2U) << tree;
  EXPECT_EQ(tree["entries"][0]["path"], "a.txt");
  EXPECT_EQ(ok("git_gh_status", args)["isRepo"], true);

  // The change view's diff reads file contents, so only where the user works.
  EXPECT_EQ(refused("git_diff", args), "仅允许浏览已打开的项目、普通对话目录或工作树内的文件");
  // Opening the repository as a project is what turns the refusal above into an answer for the
  // same folder.
  ok("workspace_open", Json{{"path", repo_}});
  const Json unstaged =
      ok("git_diff", Json{{"workingDir", repo_}, {"scope", {{"kind", "unstaged"}}}});
  EXPECT_EQ(unstaged["is_repo"], true);
  EXPECT_EQ(unstaged["head_label"], "main");
  ASSERT_EQ(unstaged["files"].size(), 2U) << unstaged;
  EXPECT_EQ(unstaged["files"][0]["path"], "a.txt");
  EXPECT_EQ(unstaged["files"][0]["added"], 1);
  // The last turn's scope is the default; without session files it lists nothing.
  const Json last_turn = ok("git_diff", args);
  // The same folder answered true for the unstaged scope, so false here does not mean that it is
  // no repository.
  EXPECT_EQ(last_turn["is_repo"], false);
  EXPECT_TRUE(last_turn["files"].empty());
  const Json turn_files =
      ok("git_diff", Json{{"workingDir", repo_},
                          {"sessionFiles", {{{"relPath", "new.txt"}, {"kind", "created"}}}}});
  // a.txt has changed too but stays out, because only the files named by the session are listed.
  ASSERT_EQ(turn_files["files"].size(), 1U) << turn_files;
  EXPECT_EQ(turn_files["files"][0]["path"], "new.txt");
  EXPECT_TRUE(refused("git_diff", Json{{"workingDir", repo_}, {"scope", {{"kind", "all"}}}})
                  .starts_with("invalid args `scope` for command `git_diff`"));
}

TEST_F(GitQueryTest, AFolderOutsideEveryRepositoryIsAnsweredAsTheOperationsAnswerIt) {
  const Json args{{"workingDir", plain_}};
  EXPECT_EQ(ok("git_is_repo", args), false);
  EXPECT_EQ(ok("git_current_branch", args), nullptr);
  EXPECT_EQ(ok("git_gh_status", args)["isRepo"], false);
  EXPECT_EQ(ok("git_can_create_pr", args), false);
  ok("workspace_open", Json{{"path", plain_}});
  EXPECT_EQ(ok("git_diff", Json{{"workingDir", plain_}, {"scope", {{"kind", "staged"}}}}),
            Json::parse(R"({"is_repo":false,"head_label":null,"files":[]})"));
  // The operation's own text, with nothing in front of it.
  const auto status = git_ops::repo_status(plain_);
  // The expected text is taken from the operation itself, so its wording can change without
  // touching this test.
  ASSERT_FALSE(status);
  EXPECT_EQ(refused("git_repo_status", args), status.error().display());
  EXPECT_FALSE(refused("git_list_commits", args).starts_with("git_list_commits 失败"));
}

}  // namespace
}  // namespace kelvane::workspace_commands::testing
