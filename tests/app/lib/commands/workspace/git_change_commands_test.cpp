/*
 * Runs the commands that change a git repository through the dispatcher, against real repositories
 * in the case's own home. The fixture sets up one project of two repositories and a session
 * working in the first, and with_target() adds that session and a folder to a command's own
 * arguments. every_change() lists the commands once, so the refusal tests can send each of them to
 * a wrong folder or without a folder and then check that the repositories are as before. The
 * remaining tests follow successful branch, index, patch and commit changes, with a local bare
 * repository standing as the remote for pushes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/git_ops/branches.h"
#include "app/git_ops/history.h"
#include "app/git_ops/status.h"
#include "tests/app/lib/commands/workspace/workspace_command_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/temp_dir.h"

namespace kelvane::workspace_commands::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotInTask = "这个目录不属于当前任务，已取消操作";
// Adds the line "two" after "one". It applies forwards only while a.txt is "one\n", and in reverse
// only while it is "one\ntwo\n", so a test has to bring the file or the index into the matching
// state first.
constexpr std::string_view kAddTwo =
    "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1,2 @@\n one\n+two\n";

// One change command with arguments that would change a repository.
struct Change {
  std::string_view command;
  // Holds neither session nor folder. with_target() adds them, and one test leaves the folder out
  // on purpose.
  Json args;
};

// A command missing from this list escapes both tests that loop over it. The file names fit the
// foreign repository built in the first test, where "a.txt" has the extra line "two" and
// "staged.txt" is in the index.
std::vector<Change> every_change() {
  return {
      {"git_checkout_branch", {{"name", "feature"}}},
      {"git_create_branch", {{"name", "topic"}}},
      {"git_init_repo", Json::object()},
      {"git_commit_push", {{"message", "m"}, {"push", false}}},
      {"git_push", Json::object()},
      {"git_create_pr", {{"title", "t"}}},
      {"git_stage_paths", {{"paths", {"a.txt"}}}},
      {"git_stage_all", Json::object()},
      {"git_unstage_paths", {{"paths", {"staged.txt"}}}},
      {"git_unstage_all", Json::object()},
      {"git_restore_paths", {{"paths", {"a.txt"}}}},
      {"git_restore_all", Json::object()},
      {"git_apply_patch_index", {{"patch", kAddTwo}, {"reverse", true}}},
      {"git_apply_patch_worktree", {{"patch", kAddTwo}, {"reverse", true}}},
      {"git_revert_segment_worktree",
       {{"path", "a.txt"}, {"segment", {{{"kind", "add"}, {"new_num", 2}, {"text", "two"}}}}}},
  };
}

// A project of two repositories, "repo" (primary) and "second", each on "main" with a committed
// "a.txt", and a session of the project working in "repo".
class GitChangeTest : public WorkspaceCommandTest {
 protected:
  void SetUp() override {
    WorkspaceCommandTest::SetUp();
    if (!kelvane::testing::find_program("git")) GTEST_SKIP() << "git is not installed";
    repo_ = make_repo("repo");
    second_ = make_repo("second");
    // "repo" comes first in the list, which makes it the primary folder. The session added next
    // refers to this id, so the project has to exist before it.
    project_id_ = create("p", {repo_, second_})["id"].get<std::string>();
    add_session("s1", repo_, std::nullopt, project_id_);
  }

  // `args` with the session and folder of the call.
  static Json with_target(Json args, const Json& session, const std::string& dir) {
    // A null session leaves the key out. `args` is taken by value, so the shared tables of cases
    // are not altered between calls.
    if (!session.is_null()) args["sessionId"] = session;
    args["workingDir"] = dir;
    return args;
  }

  std::string text_of(const std::string& dir, std::string_view file) {
    return kelvane::testing::read_file(fs::path(dir) / file);
  }

  std::string repo_;
  std::string second_;
  std::string project_id_;
};

// Everything a change command could alter in a repository, to see that a refused call left it.
struct RepoState {
  git_ops::GitRepoStatus status;
  std::vector<git_ops::GitBranchItem> branches;
  std::vector<git_ops::GitCommitItem> commits;
  std::string a_txt;

  friend bool operator==(const RepoState&, const RepoState&) = default;
};

// Reads through git_ops directly and not through the commands, so the check does not lean on the
// dispatcher it is meant to verify. Only the ten latest commits are taken, which is enough to
// notice a new one.
RepoState state_of(const std::string& dir) {
  RepoState state;
  auto status = git_ops::repo_status(dir);
  auto branches = git_ops::list_branches(dir);
  auto commits = git_ops::list_commits(dir, 10);
  // A failed read counts as a test failure here. Otherwise two snapshots left at their defaults
  // would compare equal and hide it.
  EXPECT_TRUE(status && branches && commits);
  if (status) state.status = *status;
  if (branches) state.branches = *branches;
  if (commits) state.commits = commits->commits;
  state.a_txt = kelvane::testing::read_file(fs::path(dir) / "a.txt");
  return state;
}

TEST_F(GitChangeTest, AFolderOutsideTheSessionsRootsOrEveryRootIsNeverTouched) {
  // A repository of no project, with a change in the working tree and one in the index.
  const std::string stranger = make_repo("stranger");
  put(fs::path(stranger) / "a.txt", "one\ntwo\n");
  put(fs::path(stranger) / "staged.txt", "s\n");
  git_in(stranger, {"add", "staged.txt"});
  // A plain subfolder of "repo". Git started there would find the repository above it, so the
  // refusal has to come from comparing folders and not from git.
  const std::string sub = folder("repo/sub");
  const std::string plain = folder("plain");
  struct Target {
    std::string_view name;
    Json session;  // null: none given
    std::string dir;
    std::string_view refusal;
  };
  // A blank session counts as none given, while an unknown one has its own refusal even for a
  // valid folder. A folder below the session's root is not the root and is refused as well.
  const Target targets[] = {
      {"no session, a folder outside every root", nullptr, stranger, kNotInTask},
      {"a blank session, a folder outside every root", "  ", stranger, kNotInTask},
      {"a session that does not own the folder", "s1", stranger, kNotInTask},
      {"a session, a folder below its root", "s1", sub, kNotInTask},
      {"a session that does not exist", "nobody", repo_, "会话不存在"},
  };
  // Both snapshots are taken before the loop and compared once after it, so a change by any of the
  // calls shows.
  const RepoState stranger_before = state_of(stranger);
  const RepoState repo_before = state_of(repo_);
  // Fifteen changes against five targets, plus the plain folder for each change, make 90 refused
  // calls.
  for (const Change& change : every_change()) {
    for (const Target& target : targets) {
      SCOPED_TRACE(std::string(change.command) + ": " + std::string(target.name));
      EXPECT_EQ(refused(change.command, with_target(change.args, target.session, target.dir)),
                target.refusal);
    }
    // This folder holds no repository, yet the answer is the scope refusal: the folder is judged
    // before git is asked.
    EXPECT_EQ(refused(change.command, with_target(change.args, nullptr, plain)), kNotInTask);
  }
  EXPECT_EQ(state_of(stranger), stranger_before);
  EXPECT_EQ(state_of(repo_), repo_before);
  // git_init_repo was among the calls to both folders, so a ".git" here would show that it had
  // run.
  EXPECT_FALSE(fs::exists(fs::path(plain) / ".git"));
  EXPECT_FALSE(fs::exists(fs::path(sub) / ".git"));
}

TEST_F(GitChangeTest, EveryChangeNeedsItsFolderAndItsOwnArguments) {
  for (const Change& change : every_change()) {
    SCOPED_TRACE(change.command);
    // A missing working folder is reported first, even though the arguments also lack a session.
    const std::string expected =
        "invalid args `workingDir` for command `" + std::string(change.command);
    EXPECT_TRUE(refused(change.command, change.args).starts_with(expected));
    // The folder is valid here, so the number given as the session is the only thing to object to.
    EXPECT_TRUE(refused(change.command, with_target(change.args, 7, repo_))
                    .starts_with("invalid args `sessionId`"));
  }
  struct Case {
    std::string_view command;
    Json args;
    std::string_view key;
  };
  // The cases mix absent keys with values of the wrong type. `push` and `reverse` may be left out,
  // but "no" and 1 are refused and not read as a default or as true. The segment's line lacks its
  // text.
  const Case cases[] = {
      {"git_checkout_branch", Json::object(), "name"},
      {"git_commit_push", {{"push", false}}, "message"},
      {"git_commit_push", {{"message", "m"}, {"push", "no"}}, "push"},
      {"git_stage_paths", {{"paths", "a.txt"}}, "paths"},
      {"git_apply_patch_index", {{"patch", kAddTwo}, {"reverse", 1}}, "reverse"},
      {"git_revert_segment_worktree",
       {{"path", "a.txt"}, {"segment", {{{"kind", "add"}}}}},
       "segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_TRUE(refused(c.command, with_target(c.args, "s1", repo_))
                    .starts_with("invalid args `" + std::string(c.key) + "`"));
  }
  EXPECT_EQ(text_of(repo_, "a.txt"), "one\n");
}

TEST_F(GitChangeTest, BranchesAndTheIndexChangeInTheSessionsRoots) {
  // A plain id, one with blanks around it, no session and an empty one all have to work on this
  // folder.
  for (const Json& session : {Json("s1"), Json(" s1 "), Json(nullptr), Json("")}) {
    SCOPED_TRACE(session.dump());
    EXPECT_EQ(ok("git_checkout_branch", with_target({{"name", "feature"}}, session, repo_)),
              "feature");
    EXPECT_EQ(ok("git_current_branch", Json{{"workingDir", repo_}}), "feature");
    // Going back to "main" gives the next round the same starting point, so its switch to
    // "feature" is a real one.
    EXPECT_EQ(ok("git_checkout_branch", with_target({{"name", "main"}}, session, repo_)), "main");
  }
  EXPECT_EQ(ok("git_create_branch", with_target({{"name", "topic"}}, "s1", repo_)), "topic");
  EXPECT_EQ(ok("git_current_branch", Json{{"workingDir", repo_}}), "topic");
  // The project's other folder is a root of the session too, also reached through a link.
  const fs::path link = home_.path() / "link-to-second";
  fs::create_directory_symlink(second_, link);
  // The folder is given through the link, and the next check finds the new branch in "second"
  // itself. Links are therefore resolved before the folder is compared with the session's roots.
  EXPECT_EQ(ok("git_create_branch", with_target({{"name", "side"}}, "s1", link.string())), "side");
  EXPECT_EQ(ok("git_current_branch", Json{{"workingDir", second_}}), "side");

  // One changed tracked file and one untracked file, so the steps below can tell the commands for
  // named paths from those for everything.
  put(fs::path(repo_) / "a.txt", "one\nchanged\n");
  put(fs::path(repo_) / "b.txt", "b\n");
  const auto staged = [&] {
    return ok("git_repo_status", Json{{"workingDir", repo_}})["stagedPaths"];
  };
  EXPECT_EQ(ok("git_stage_paths", with_target({{"paths", {"a.txt"}}}, "s1", repo_)), nullptr);
  EXPECT_EQ(staged(), Json({"a.txt"}));
  EXPECT_EQ(ok("git_unstage_paths", with_target({{"paths", {"a.txt"}}}, "s1", repo_)), nullptr);
  EXPECT_EQ(staged(), Json::array());
  EXPECT_EQ(ok("git_stage_all", with_target(Json::object(), "s1", repo_)), nullptr);
  // Staging everything includes the untracked "b.txt", which staging by name had left alone.
  EXPECT_EQ(staged(), Json({"a.txt", "b.txt"}));
  EXPECT_EQ(ok("git_unstage_all", with_target(Json::object(), "s1", repo_)), nullptr);
  EXPECT_EQ(staged(), Json::array());

  // Restoring by name leaves the untracked file in place. Restoring everything, a few lines down,
  // deletes it.
  EXPECT_EQ(ok("git_restore_paths", with_target({{"paths", {"a.txt"}}}, "s1", repo_)), nullptr);
  EXPECT_EQ(text_of(repo_, "a.txt"), "one\n");
  EXPECT_TRUE(fs::exists(fs::path(repo_) / "b.txt"));
  put(fs::path(repo_) / "a.txt", "again\n");
  EXPECT_EQ(ok("git_restore_all", with_target(Json::object(), "s1", repo_)), nullptr);
  EXPECT_EQ(text_of(repo_, "a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(fs::path(repo_) / "b.txt"));

  // A new repository in a root that has none.
  const std::string fresh = folder("fresh");
  // Opening the folder makes it a root, which the call without a session needs in order to be
  // accepted.
  ok("workspace_open", Json{{"path", fresh}});
  EXPECT_EQ(ok("git_init_repo", with_target(Json::object(), nullptr, fresh)), nullptr);
  EXPECT_EQ(ok("git_is_repo", Json{{"workingDir", fresh}}), true);
  // An operation's own failure comes without the command's prefix.
  const std::string missing =
      refused("git_checkout_branch", with_target({{"name", "nowhere"}}, "s1", repo_));
  EXPECT_FALSE(missing.empty());
  EXPECT_FALSE(missing.starts_with("git_checkout_branch 失败")) << missing;
}

TEST_F(GitChangeTest, PatchesAndSegmentsApplyForwardsUnlessReversed) {
  const auto staged = [&] {
    return ok("git_repo_status", Json{{"workingDir", repo_}})["stagedPaths"];
  };
  // Without `reverse` the patch applies forwards. Each forward step here is undone by its reverse,
  // so the next one again finds a.txt as "one\n".
  EXPECT_EQ(ok("git_apply_patch_worktree", with_target({{"patch", kAddTwo}}, "s1", repo_)),
            nullptr);
  EXPECT_EQ(text_of(repo_, "a.txt"), "one\ntwo\n");
  EXPECT_EQ(ok("git_apply_patch_worktree",
               with_target({{"patch", kAddTwo}, {"reverse", true}}, "s1", repo_)),
            nullptr);
  EXPECT_EQ(text_of(repo_, "a.txt"), "one\n");

  EXPECT_EQ(ok("git_apply_patch_index", with_target({{"patch", kAddTwo}}, "s1", repo_)), nullptr);
  EXPECT_EQ(staged(), Json({"a.txt"}));
  // The index has the added line while the file in the working tree does not, so the patch went to
  // the index alone.
  EXPECT_EQ(text_of(repo_, "a.txt"), "one\n");
  EXPECT_EQ(ok("git_apply_patch_index",
               with_target({{"patch", kAddTwo}, {"reverse", true}}, "s1", repo_)),
            nullptr);
  EXPECT_EQ(staged(), Json::array());
  const std::string failed =
      refused("git_apply_patch_index", with_target({{"patch", "not a patch"}}, "s1", repo_));
  EXPECT_FALSE(failed.starts_with("git_apply_patch_index 失败")) << failed;

  put(fs::path(repo_) / "a.txt", "one\ntwo\n");
  // `new_num` 2 is the position of "two" in the changed file. Reverting an added line removes it,
  // which leaves "one\n".
  EXPECT_EQ(ok("git_revert_segment_worktree",
               with_target({{"path", "a.txt"},
                            {"segment", {{{"kind", "add"}, {"new_num", 2}, {"text", "two"}}}}},
                           "s1", repo_)),
            nullptr);
  EXPECT_EQ(text_of(repo_, "a.txt"), "one\n");
}

TEST_F(GitChangeTest, CommitsPushByDefaultAndTakeUnstagedChanges) {
  const std::string origin = folder("origin.git");
  git_in(origin, {"init", "-q", "--bare"});
  git_in(repo_, {"remote", "add", "origin", origin});
  // `-u` records the upstream branch, and the push puts "main" into the bare repository, so
  // origin_head() has a commit to read.
  git_in(repo_, {"push", "-q", "-u", "origin", "main"});
  // Asks git inside the bare repository and not through a command, so it shows what really arrived
  // there. The format prints the subject with a line break, hence "both\n".
  const auto origin_head = [&] {
    const auto ran = kelvane::testing::run_program(
        {kelvane::testing::find_program("git")->string(), "log", "-1", "--format=%s", "main"},
        kelvane::testing::oracle_env(home_.path()), "", origin);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  };

  // Only the file is changed and nothing is staged, so the commit has to pick the change up by
  // itself. `push` is left out to test its default.
  put(fs::path(repo_) / "a.txt", "pushed\n");
  const std::string pushed =
      ok("git_commit_push", with_target({{"message", "both"}}, "s1", repo_)).get<std::string>();
  EXPECT_TRUE(pushed.starts_with("已提交并推送 ")) << pushed;
  EXPECT_EQ(origin_head(), "both\n");

  put(fs::path(repo_) / "a.txt", "kept\n");
  const std::string committed =
      ok("git_commit_push", with_target({{"message", "local"}, {"push", false}}, "s1", repo_))
          .get<std::string>();
  EXPECT_TRUE(committed.starts_with("已提交 ")) << committed;
  // The remote still ends at the earlier commit, which shows that `push` false kept the new one
  // local. The git_push below then delivers it.
  EXPECT_EQ(origin_head(), "both\n");
  EXPECT_EQ(ok("git_repo_status", Json{{"workingDir", repo_}})["hasUnstaged"], false);

  EXPECT_EQ(ok("git_push", with_target(Json::object(), "s1", repo_)), "已推送");
  EXPECT_EQ(origin_head(), "local\n");

  // Onto another branch, which the commit switches to first.
  put(fs::path(repo_) / "b.txt", "on feature\n");
  ok("git_commit_push",
     with_target({{"message", "f"}, {"push", false}, {"targetBranch", "feature"}}, "s1", repo_));
  EXPECT_EQ(ok("git_current_branch", Json{{"workingDir", repo_}}), "feature");
  EXPECT_EQ(ok("git_list_commits", Json{{"workingDir", repo_}, {"limit", 1}})[0]["subject"], "f");

  // Has no remote. It is opened first so that the scope check accepts it and the failures below
  // come from the operations themselves.
  const std::string lonely = make_repo("lonely");
  ok("workspace_open", Json{{"path", lonely}});
  const std::string no_remote = refused("git_push", with_target(Json::object(), nullptr, lonely));
  EXPECT_FALSE(no_remote.starts_with("git_push 失败")) << no_remote;
  const std::string no_pr = refused("git_create_pr", with_target(Json::object(), nullptr, lonely));
  EXPECT_FALSE(no_pr.starts_with("git_create_pr 失败")) << no_pr;
}

}  // namespace
}  // namespace kelvane::workspace_commands::testing
