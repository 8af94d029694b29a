// Worktree sessions against real git repositories in the case's temporary HOME, with git's global
// configuration in that HOME and the system's switched off.
#include "app/sessions/worktrees.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/environments/environment_store.h"
#include "app/session_store/body_decode.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/environment_cleanup.h"
#include "engine/toolkit/json.h"
#include "tests/app/sessions/git_repo_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::sessions {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;

class WorktreeTest : public GitRepoTest {
 protected:
  // Makes a new service for each call, so whatever one call sees of an earlier one was read from
  // the database or the disk.
  SessionService service() const { return SessionService(db_path()); }
};

TEST_F(WorktreeTest, SessionWorktreeCarriesTextAndBinaryChangesAndIsRemoved) {
  // Both files differ from the last commit, and blob.bin is not in it at all, so their contents
  // can reach the worktree only by being carried over.
  write(project_ / "a.txt", "one\ntwo\n");
  // The length is given because the bytes begin with a zero, where a plain string literal would
  // end.
  write(project_ / "blob.bin", std::string("\x00\x09\x08\xff", 4));

  auto meta = service().create_project_worktree_session(
      project_.string(), std::nullopt, PermissionMode::AcceptEdits, std::nullopt, "  ", "p1");
  ASSERT_TRUE(meta) << meta.error().display();
  const stdfs::path worktree = meta->working_dir;
  // The key folder is named by the first 8 characters of the session id, and the worktree inside
  // it by the project folder.
  EXPECT_EQ(worktree, dir_.path() / ".kelvane" / "worktrees" / meta->id.substr(0, 8) / "app");
  EXPECT_EQ(read_file(worktree / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(worktree / "blob.bin"), std::string("\x00\x09\x08\xff", 4));

  const session_store::SessionRow row = stored(meta->id);
  // The session works in the worktree but stays grouped under the project it came from.
  EXPECT_EQ(row.group_dir, project_.string());
  const auto body = session_store::parse_stored_session(row);
  ASSERT_TRUE(body.session.forked_from);
  EXPECT_TRUE(body.session.forked_from->worktree);
  // A fork origin without a parent: the id is empty because no session was forked, and the record
  // is there for the worktree flag and the creation log.
  EXPECT_EQ(body.session.forked_from->session_id, "");
  const std::string log = body.session.forked_from->worktree_log.value_or("");
  EXPECT_EQ(log.rfind("[info] Starting worktree creation\n", 0), 0u) << log;
  EXPECT_NE(log.find("[info] Applying working tree diff to new worktree\n"), std::string::npos);
  EXPECT_TRUE(log.ends_with("Worktree created at " + worktree.string() +
                            "\nNo local environment selected\n"))
      << log;

  auto item = worktree_item_from_row(row);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->project_name, "app");
  // The output of git ends in a newline; the first 40 characters are the commit id without it.
  EXPECT_EQ(item->git_ref, git(project_, {"rev-parse", "HEAD"}).substr(0, 40));
  // Compares the complete text, so a change in the names or the order of the keys fails the test
  // too.
  EXPECT_EQ(to_json(*item).dump(),
            R"({"sessionId":")" + meta->id + R"(","sessionName":"新会话","worktreeDir":")" +
                worktree.string() + R"(","projectDir":")" + project_.string() +
                R"(","projectName":"app","createdAt":)" + std::to_string(row.created_at) +
                R"(,"gitRef":")" + *item->git_ref + R"(","messageCount":0})");
  EXPECT_EQ(service().worktree_available(meta->id).value(), true);

  ASSERT_TRUE(remove_git_worktree(project_, worktree));
  EXPECT_FALSE(stdfs::exists(worktree));
  EXPECT_FALSE(stdfs::exists(worktree.parent_path()));  // the emptied key folder
  EXPECT_TRUE(stdfs::exists(dir_.path() / ".kelvane" / "worktrees"));
  // Git keeps its own list of worktrees, so deleting the folder alone would leave a stale entry
  // there.
  EXPECT_EQ(git(project_, {"worktree", "list", "--porcelain"}).find(worktree.string()),
            std::string::npos);
  EXPECT_EQ(read_file(project_ / "a.txt"), "one\ntwo\n");  // the checkout is untouched
}

TEST_F(WorktreeTest, WorktreeDeletedByHandIsPrunedAndKeyFolderWithOtherFilesStays) {
  auto made = create_session_worktree(project_, "0123456789abcdef", std::nullopt, std::nullopt,
                                      vintrel::Clock::real());
  ASSERT_TRUE(made) << made.error().display();
  // Deletes the folder behind git's back: git still lists the worktree until it is pruned.
  stdfs::remove_all(made->folder);
  // The note lies beside the worktree in the key folder, which may be removed only when nothing
  // else is in it.
  write(made->folder.parent_path() / "note.txt", "keep");

  // A folder that is already gone is no error; the call still has git's entry to clear.
  ASSERT_TRUE(remove_git_worktree(project_, made->folder));
  EXPECT_TRUE(stdfs::exists(made->folder.parent_path() / "note.txt"));
  EXPECT_EQ(git(project_, {"worktree", "list"}).find(made->folder.string()), std::string::npos);
}

TEST_F(WorktreeTest, RefusesUnsafeIdsStartPointsAndFoldersOutsideTheRoots) {
  const stdfs::path outside = dir_.path() / "outside";
  write(outside / "keep.txt", "x");

  // The id becomes part of a path, and "../" in it would lead out of the worktree root.
  auto escaped = create_session_worktree(project_, "../../outside", std::nullopt, std::nullopt,
                                         vintrel::Clock::real());
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().display(), kUnsafeWorktreeKey);

  // A start point with a leading dash would be read by git as an option and not as a revision.
  auto option =
      create_session_worktree(project_, "abcdef12", std::nullopt, "--x", vintrel::Clock::real());
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().display(), kUnsafeStartPoint);
  EXPECT_FALSE(stdfs::exists(dir_.path() / ".kelvane" / "worktrees" / "abcdef12" / "app"));

  struct Case {
    std::string_view name;
    stdfs::path folder;
  };
  const stdfs::path root = dir_.path() / ".kelvane" / "worktrees";
  // The root has to exist, so that the case of the root itself is refused for what it is and not
  // for being absent.
  stdfs::create_directories(root);
  // A folder must lie strictly inside a root. The climbing path starts with the root's own text,
  // yet its two ".." steps lead to the outside folder, so comparing the text alone would let it
  // through. A relative path would depend on the current directory.
  for (const Case& c :
       {Case{"outside every root", outside}, Case{"the repository", project_},
        Case{"a folder above the repository", dir_.path()}, Case{"the root itself", root},
        Case{"climbing out of the root", root / ".." / ".." / "outside"},
        Case{"relative", stdfs::path("outside")}}) {
    SCOPED_TRACE(c.name);
    auto removed = remove_git_worktree(project_, c.folder);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(), kWorktreeOutsideRoot);
  }
  // A refusal has to come before anything is deleted, so the files in the folders named above are
  // still whole.
  EXPECT_EQ(read_file(outside / "keep.txt"), "x");
  EXPECT_EQ(read_file(project_ / "a.txt"), "one\n");

  // A link inside the root that points at the repository is judged by its target.
  stdfs::create_directories(root / "abcd1234");
  // By its text this path is a proper worktree folder, but removing what it points at would take
  // the user's checkout.
  stdfs::create_directory_symlink(project_, root / "abcd1234" / "app");
  EXPECT_FALSE(remove_git_worktree(project_, root / "abcd1234" / "app"));
  EXPECT_EQ(read_file(project_ / "a.txt"), "one\n");

  // An empty id, a separator, a space, a parent step and a letter outside ASCII are each refused.
  for (std::string_view id : {"", "a/b", "a b", "..", "é"}) {
    EXPECT_FALSE(is_safe_path_id(id)) << id;
  }
  EXPECT_TRUE(is_safe_path_id("550e8400-e29b-41d4-a716-446655440000"));
  // One character above the limit, though every character in it is allowed.
  EXPECT_FALSE(is_safe_path_id(std::string(kMaxPathIdChars + 1, 'a')));
}

TEST_F(WorktreeTest, PatchThatDoesNotApplyLeavesTheWorktreeUnchanged) {
  auto made = create_session_worktree(project_, "feedbeef", std::nullopt, std::nullopt,
                                      vintrel::Clock::real());
  ASSERT_TRUE(made) << made.error().display();
  // Changed only after the worktree was made, so the worktree keeps "one" and the check at the end
  // can tell the two folders apart.
  write(project_ / "a.txt", "changed\n");
  write(project_ / "new_line.txt", "");
  const std::string first_ok =
      "diff --git a/b.txt b/b.txt\nnew file mode 100644\n--- /dev/null\n+++ b/b.txt\n@@ -0,0 +1 "
      "@@\n+b\n";
  // The patch wants to replace the line "nothing", but the worktree's a.txt holds "one", so this
  // part cannot apply.
  const std::string then_bad =
      "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-nothing\n+x\n";
  // Both parts go in as one patch, with the good one first. If b.txt existed afterwards, the patch
  // would have been applied in part.
  auto applied = apply_patch_in_worktree(made->folder, first_ok + then_bad);
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().display().find("a.txt"), std::string::npos)
      << applied.error().display();
  EXPECT_FALSE(stdfs::exists(made->folder / "b.txt"));
  EXPECT_EQ(read_file(made->folder / "a.txt"), "one\n");
  // A patch of blanks counts as no change and succeeds, where git itself would reject input
  // without a diff.
  EXPECT_TRUE(apply_patch_in_worktree(made->folder, "  \n"));
}

TEST_F(WorktreeTest, RootsAndNonRepositories) {
  EXPECT_TRUE(is_worktree_root(dir_.path() / ".kelvane" / "worktrees"));
  EXPECT_TRUE(is_worktree_root(dir_.path() / ".config" / "kelvane" / "worktrees"));
  // A path outside this HOME is a root too when it ends in .kelvane/worktrees, trailing slash or
  // not; a folder merely named worktrees is none.
  EXPECT_TRUE(is_worktree_root("/elsewhere/.kelvane/worktrees/"));
  EXPECT_FALSE(is_worktree_root(dir_.path() / "worktrees"));

  // A relative setting is ignored, as its meaning would change with the current directory, and the
  // default root applies.
  dir_.write(".config/kelvane/ui_preferences.json", R"({"worktree_root":"relative/wt"})");
  EXPECT_FALSE(configured_worktree_root());
  EXPECT_EQ(worktree_root(), dir_.path() / ".kelvane" / "worktrees");
  const stdfs::path custom = dir_.path() / "custom";
  // The spaces around the path are trimmed. The new value takes effect within the same process, so
  // the preference is read again after the file changes.
  dir_.write(".config/kelvane/ui_preferences.json",
             R"({"worktree_root":"  )" + custom.string() + R"(  "})");
  EXPECT_EQ(configured_worktree_root(), custom);
  EXPECT_TRUE(is_worktree_root(custom));
  // An id of fewer than 8 characters is used whole, while "abcdefghij" below is cut to "abcdefgh".
  // The path "/" has no folder name to take over, so "repo" is used.
  EXPECT_EQ(worktree_folder_for(project_, "short"), custom / "short" / "app");
  EXPECT_EQ(worktree_folder_for("/", "abcdefghij"), custom / "abcdefgh" / "repo");

  const stdfs::path plain = dir_.path() / "plain";
  stdfs::create_directories(plain);
  auto refused = service().create_project_worktree_session(
      plain.string(), std::nullopt, PermissionMode::AcceptEdits, std::nullopt, std::nullopt,
      std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kNotAGitRepository);
  // The refusal comes before a session is stored, so no row is left pointing at a worktree that
  // was never made.
  EXPECT_EQ(number_of_sessions(), 0);

  session_store::SessionRow row;
  row.id = "s1";
  // A row that has neither a group folder nor a working folder is no worktree entry.
  EXPECT_FALSE(worktree_item_from_row(row));
  row.group_dir = plain.string();
  row.working_dir = plain.string();
  // The stored count is signed and the item's is not; a negative value becomes 0 instead of
  // wrapping round to a huge number.
  row.message_count = -3;
  auto item = worktree_item_from_row(row);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->git_ref, std::nullopt);
  EXPECT_EQ(item->message_count, 0u);
  // The key stays in the JSON with a null value when the folder has no commit to name.
  EXPECT_EQ(to_json(*item)["gitRef"].is_null(), true);
}

TEST_F(WorktreeTest, PermanentWorktreeAndCleanupRemoval) {
  auto folder = service().create_permanent_worktree(project_.string());
  ASSERT_TRUE(folder) << folder.error().display();
  EXPECT_EQ(read_file(stdfs::path(*folder) / "a.txt"), "one\n");
  const UnavailableSessionCleanup rest;
  // Takes over the removal of worktrees and hands the other cleanup work to the object it was
  // given, which is why the snapshot call below still fails.
  const GitWorktreeCleanup cleanup(rest);
  ASSERT_TRUE(cleanup.remove_worktree(project_.string(), *folder));
  EXPECT_FALSE(stdfs::exists(*folder));
  EXPECT_FALSE(cleanup.delete_session_snapshots(project_.string(), "s1"));  // still the stand-in
}

// A worktree session set up with the project's environment: the setup script runs in the project
// folder when the worktree exists, the cleanup script before the worktree goes.
class EnvironmentWorktreeTest : public WorktreeTest {
 protected:
  // Stores an environment under the project's folder, where creating a session finds it. The name
  // "App" shows up in the creation log, and MARK lets a script prove that it was given the
  // environment's variables.
  void store_environment(std::string setup, std::string cleanup) const {
    environments::ProjectEnvironment env{.project_dir = project_.string(), .name = "App"};
    env.setup.default_text = std::move(setup);
    env.cleanup.default_text = std::move(cleanup);
    env.variables = {{"MARK", "from-env"}};
    ASSERT_TRUE(environments::upsert(env));
  }
  // The creation log of a new worktree session with the project's environment.
  std::pair<SessionMeta, std::string> create_with_environment() {
    // The fourth argument names the project whose environment is to be used; the tests further up
    // pass none.
    auto meta = service_with_cleanup().create_project_worktree_session(
        project_.string(), std::nullopt, PermissionMode::AcceptEdits, project_.string(),
        std::nullopt, std::nullopt);
    // A fatal assertion needs a function that returns void, so this one records the failure and
    // then returns empty values.
    EXPECT_TRUE(meta) << meta.error().display();
    if (!meta) return {};
    const auto body = session_store::parse_stored_session(stored(meta->id));
    EXPECT_TRUE(body.session.forked_from);
    return {*meta, body.session.forked_from ? body.session.forked_from->worktree_log.value_or("")
                                            : std::string()};
  }
  SessionService service_with_cleanup() const {
    // The service gets only a pointer, so the cleanup has to outlive it; as a member of the test
    // it does.
    return SessionService(db_path(), vintrel::Clock::real(), {.cleanup = &worktrees_});
  }

  // Each of these is built from the one before it, and members are set up in the order of their
  // declaration, so this order has to stay.
  const UnavailableSessionCleanup rest_;
  const EnvironmentCleanup environments_{rest_, vintrel::Clock::real()};
  const GitWorktreeCleanup worktrees_{environments_};
};

TEST_F(EnvironmentWorktreeTest, SetupRunsAfterTheWorktreeIsMadeAndCleanupBeforeItGoes) {
  const stdfs::path record = dir_.path() / "record.txt";
  // The setup script prints its folder, then "ready" only if a.txt is already in the worktree; so
  // the log proves both where and when it ran. The cleanup script writes its record only while the
  // worktree still exists, and to a file outside it that outlives the removal.
  store_environment(
      "pwd; test -f \"$KELVANE_WORKTREE_PATH/a.txt\" && echo \"$MARK ready\"",
      "test -d \"$KELVANE_WORKTREE_PATH\" && echo \"$MARK $KELVANE_WORKTREE_PATH\" > '" +
          record.string() + "'");
  const auto [meta, log] = create_with_environment();
  const stdfs::path worktree = meta.working_dir;
  // The second line from pwd is the project folder, not the worktree; the worktree's path reaches
  // the script through its variable.
  EXPECT_TRUE(log.ends_with("Worktree created at " + worktree.string() +
                            "\n[info] Running setup script (App)\n" + project_.string() +
                            "\nfrom-env ready\n[info] setup script finished\n"))
      << log;

  ASSERT_TRUE(service_with_cleanup().remove_worktree(meta.id));
  // The record exists only if the script ran before the folder was deleted.
  EXPECT_EQ(read_file(record), "from-env " + worktree.string() + "\n");
  EXPECT_FALSE(stdfs::exists(worktree));
  EXPECT_TRUE(service_with_cleanup().list_worktrees()->empty());
}

TEST_F(EnvironmentWorktreeTest, AFailingSetupScriptIsShownAndTheWorktreeStays) {
  // The message goes to the error stream, so finding it in the log shows that this stream is
  // captured too. The cleanup text is empty.
  store_environment("echo 'pnpm: command not found' >&2; exit 127", "");
  const auto [meta, log] = create_with_environment();
  EXPECT_TRUE(log.ends_with("[info] Running setup script (App)\npnpm: command not found\n"
                            "[warn] setup script exited with an error\n"))
      << log;
  EXPECT_EQ(log.find("setup script finished"), std::string::npos);
  // The failed script is a warning in the log and not a failed creation: the session and its
  // checked-out files are there to be used.
  EXPECT_TRUE(stdfs::exists(stdfs::path(meta.working_dir) / "a.txt"));
  ASSERT_TRUE(service_with_cleanup().remove_worktree(meta.id));  // no cleanup script: just removed
  EXPECT_FALSE(stdfs::exists(meta.working_dir));
}

TEST_F(EnvironmentWorktreeTest, WithoutAStoredEnvironmentOrScriptNoEnvironmentIsSelected) {
  struct Case {
    std::string_view name;
    bool stored;
    std::string setup;
  };
  // The order matters: the first case needs a project for which nothing is stored, and the second
  // stores an environment. A script of blanks counts as no script, so both give the same log.
  const Case cases[] = {
      {"no environment stored", false, ""},
      {"a blank setup script", true, " \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) store_environment(c.setup, "");
    // The environment is asked for in both cases, so the log line tells that none was usable, not
    // that none was requested.
    const auto [meta, log] = create_with_environment();
    EXPECT_TRUE(log.ends_with("Worktree created at " + meta.working_dir +
                              "\nNo local environment selected\n"))
        << log;
  }
}

}  // namespace
}  // namespace kelvane::sessions
