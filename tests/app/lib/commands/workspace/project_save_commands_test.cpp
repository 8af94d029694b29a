// Opening, saving and relocating projects through the real dispatcher, with the sessions in the
// real session database and real git repositories.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/lib/commands/workspace/workspace_command_fixture.h"
#include "tests/app/workspace/test_git.h"
#include "tests/support/log_capture.h"

namespace kelvane::workspace_commands {
namespace {

namespace stdfs = std::filesystem;
using testing::ProjectEvent;
using testing::WorkspaceCommandTest;
using vintrel::json::Json;

// Given to folder edits and to relocation alike; unlike the other save refusals it has no
// "保存项目失败：" in front.
constexpr std::string_view kRunActive = "任务结束后可以修改项目文件夹";

// Shared by the save tests and the moved-folder tests. Through state_ a test can mark a session as
// running or make the session move fail before it calls a command.
class ProjectSaveCommandsTest : public WorkspaceCommandTest {
 protected:
  // Saves `id` with a new folder list and primary path at its current revision.
  ipc::Answer save(const std::string& id, const std::vector<std::string>& folders,
                   const std::string& primary) {
    // The revision is fetched just before the save, so a save made here is never stale in these
    // tests; the stale case builds its own payload.
    const Json current = ok("workspace_get_project", Json{{"projectId", id}});
    return call("workspace_update_project", Json{{"projectId", id},
                                                 {"folderPaths", folders},
                                                 {"primaryPath", primary},
                                                 {"expectedRevision", current["revision"]}});
  }
  // A reference, so a test can clear what its own setup recorded, such as the creation of the
  // project.
  std::vector<ProjectEvent>& events() { return state_->events_.recorded; }
};

TEST_F(ProjectSaveCommandsTest, OpenRecordsWhetherTheFolderIsNewAndWarmsItsServers) {
  const std::string app = folder("app");
  const Json first = ok("workspace_open", Json{{"path", app}});
  const Json again = ok("workspace_open", Json{{"path", app}});
  EXPECT_EQ(first["id"], again["id"]);
  // The last field tells whether the folder was new: true for the first open, false for the
  // second, which finds the same project.
  EXPECT_EQ(events(), (std::vector<ProjectEvent>{{"open", "", {app}, std::nullopt, true},
                                                 {"open", "", {app}, std::nullopt, false}}));
  // The servers are warmed on each open, not just when the project is new.
  EXPECT_EQ(state_->agents_.warmed, (std::vector<std::string>{app, app}));

  events().clear();
  EXPECT_EQ(refused("workspace_open", Json{{"path", (home_.path() / "gone").string()}}),
            "打开项目失败：目录不存在或已被移动");
  // A folder that does not exist is refused without recording an open.
  EXPECT_TRUE(events().empty());
}

TEST_F(ProjectSaveCommandsTest, SavingWithoutFoldersRenamesEvenWhileATurnRuns) {
  const std::string app = folder("app");
  const Json created = create("App", {app});
  const std::string id = created["id"];
  add_session("busy", app, std::nullopt, id);
  // The id must be that of the session added above; this is what makes the project count as
  // running.
  state_->agents_.busy.insert("busy");
  events().clear();

  // The payload has no folderPaths, which makes it a pure rename and lets it through while the
  // session runs.
  const Json saved =
      ok("workspace_update_project",
         Json{{"projectId", id}, {"name", "Renamed"}, {"expectedRevision", created["revision"]}});
  EXPECT_EQ(saved["display_name"], "Renamed");
  // The event names the project's present folder although the payload carried none.
  EXPECT_EQ(events(),
            (std::vector<ProjectEvent>{{"outcome", "project_update", {app}, std::nullopt}}));
}

TEST_F(ProjectSaveCommandsTest, FolderEditsAreRefusedWhileASessionOfTheProjectRuns) {
  const std::string app = folder("app");
  const std::string id = create("App", {app})["id"];
  add_session("busy", app, std::nullopt, id);
  state_->agents_.busy.insert("busy");
  events().clear();

  // The running session works in app, which the new list keeps. Any folder edit is refused, not
  // only one that takes the session's folder away.
  const ipc::Answer answer = save(id, {app, folder("more")}, app);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, kRunActive);
  // A "denied" event holds a short reason code, while the caller gets the full text.
  EXPECT_EQ(events(), (std::vector<ProjectEvent>{
                          {"denied", "project_update", {app, folder("more")}, "run_active"}}));
  // No folder has the id "any", yet the answer is about the running task, so that check comes
  // before the folder is looked up.
  EXPECT_EQ(refused("workspace_relocate_folder",
                    Json{{"projectId", id}, {"folderId", "any"}, {"newPath", folder("x")}}),
            kRunActive);
  EXPECT_EQ(ok("workspace_get_project", Json{{"projectId", id}})["folders"].size(), 1U);
}

TEST_F(ProjectSaveCommandsTest, SaveRefusalsNameTheirReason) {
  const std::string app = folder("app");
  const std::string lib = folder("lib");
  const Json created = create("App", {app, lib});
  const std::string id = created["id"];
  add_session("mine", lib, std::nullopt, id);
  // A session of another project blocks the folder as well: with "mine" this makes the 2 tasks
  // that the refusal names.
  add_session("theirs", lib, std::nullopt, "another project");
  events().clear();

  struct Case {
    std::string_view name;
    Json payload;
    std::string_view text;
    std::vector<ProjectEvent> recorded;
  };
  // The first three cases are recorded as "denied" with a code, the stale one as an "outcome" with
  // its full text. An empty folder list is refused because of lib's sessions, before the rule that
  // a project needs a folder. The stale case keeps both folders so that nothing but its revision,
  // 7 too high, is wrong.
  const Case cases[] = {
      {"unknown project",
       Json{{"projectId", "nope"},
            {"folderPaths", {app}},
            {"primaryPath", app},
            {"expectedRevision", 0}},
       "保存项目失败：项目不存在",
       {{"denied", "project_update", {app}, "not_found"}}},
      // lib exists on disk, so its sessions do not follow the primary: none is movable.
      {"dropped folder in use",
       Json{{"projectId", id},
            {"folderPaths", {app}},
            {"primaryPath", app},
            {"expectedRevision", created["revision"]}},
       "保存项目失败：「lib」还有 2 个任务在用，请先删除这些任务",
       {{"denied", "project_update", {app}, "folder_in_use"}}},
      {"every folder dropped",
       Json{{"projectId", id},
            {"folderPaths", Json::array()},
            {"primaryPath", app},
            {"expectedRevision", created["revision"]}},
       "保存项目失败：「lib」还有 2 个任务在用，请先删除这些任务",
       {{"denied", "project_update", {}, "folder_in_use"}}},
      {"stale revision",
       Json{{"projectId", id},
            {"folderPaths", {app, lib}},
            {"primaryPath", app},
            {"expectedRevision", created["revision"].get<int>() + 7}},
       "保存项目失败：这个项目在你打开编辑窗口之后变过了，请重新打开再改一次",
       {{"outcome",
         "project_update",
         {app, lib},
         "保存项目失败：这个项目在你打开编辑窗口之后变过了，请重新打开再改一次"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    events().clear();
    EXPECT_EQ(refused("workspace_update_project", c.payload), c.text);
    EXPECT_EQ(events(), c.recorded);
  }
  // The refused saves did not move the session either.
  EXPECT_EQ(session_dirs("mine").first, lib);
}

// The primary folder was moved away on disk; the user picks its new place as the new primary
// folder and drops the old one: its sessions follow after the save.
TEST_F(ProjectSaveCommandsTest, SessionsOfAMissingDroppedFolderFollowTheNewPrimary) {
  kelvane::testing::LogCapture logs;
  const std::string old_place = folder("old");
  const std::string lib = folder("lib");
  const std::string id = create("App", {old_place, lib})["id"];
  // "w" works in the old folder itself, while "g" works in a worktree grouped under it. The move
  // has to change the first path of one and the second path of the other.
  add_session("w", old_place, std::nullopt, id);
  add_session("g", folder("wt"), old_place, id);
  // After the rename nothing is left at the old path. That is what lets its sessions follow; a
  // dropped folder that still exists blocks the save while tasks use it.
  stdfs::rename(old_place, home_.path() / "work" / "new");
  const std::string new_place = folder("new");

  const ipc::Answer answer = save(id, {new_place, lib}, new_place);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["path"], new_place);
  EXPECT_EQ(session_dirs("w").first, new_place);
  EXPECT_EQ(session_dirs("g").second, new_place);
  // Both sessions are reported in one line, with their number, the old path and the new one.
  EXPECT_EQ(logs.matching("[project-relocate] 2 个任务 " + old_place + " → " + new_place).size(),
            1U);
}

TEST_F(ProjectSaveCommandsTest, AFailedSessionMoveAfterTheSaveIsReportedAndTheSaveStays) {
  const std::string old_place = folder("old");
  const std::string id = create("App", {old_place})["id"];
  add_session("w", old_place, std::nullopt, id);
  stdfs::rename(old_place, home_.path() / "work" / "new");
  const std::string new_place = folder("new");
  // Only the session move fails. The project is saved first and is not rolled back when the move
  // goes wrong.
  state_->sessions_.fail_relocation = true;

  const ipc::Answer answer = save(id, {new_place}, new_place);
  // A failed answer therefore does not always mean that nothing changed: the project has its new
  // path, while the session still points at the old one.
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "项目已保存，但原文件夹里的任务没能改到新主文件夹：database is locked");
  EXPECT_EQ(ok("workspace_get_project", Json{{"projectId", id}})["path"], new_place);
  EXPECT_EQ(session_dirs("w").first, old_place);
}

// ---- Moved folders -------------------------------------------------------------------------

class MovedFolderCommandsTest : public ProjectSaveCommandsTest {
 protected:
  void SetUp() override {
    // The base must be set up first, since TestGit works in the fixture's home folder.
    ProjectSaveCommandsTest::SetUp();
    git_ = std::make_unique<workspace::testing::TestGit>(home_.path());
  }
  std::unique_ptr<workspace::testing::TestGit> git_;
};

TEST_F(MovedFolderCommandsTest, AMovedRepositoryIsOfferedAndRelocatedWithItsSessions) {
  // Checked here and not in SetUp, because the other test of this class runs without git.
  if (!git_->available()) GTEST_SKIP() << "git is not installed";
  kelvane::testing::LogCapture logs;
  const std::string repo = folder("repo");
  git_->init(repo);
  git_->commit(repo, "first");
  const Json opened = ok("workspace_open", Json{{"path", repo}});
  const std::string id = opened["id"];
  const std::string folder_id = opened["folders"][0]["id"];
  add_session("s", repo, std::nullopt, id);
  // The identity is recorded in the background. If the folder moved before that was done, there
  // could be nothing to match the moved repository with.
  state_->recorder_.wait_idle();  // the open recorded the repository's identity

  stdfs::create_directories(home_.path() / "moved");
  stdfs::rename(repo, home_.path() / "moved" / "renamed");
  // canonical fails on a path that does not exist, so it can run only after the rename. It also
  // resolves links, which the exact path comparisons below rely on.
  const std::string moved = stdfs::canonical(home_.path() / "moved" / "renamed").string();

  // The folder has a new name as well as a new parent, so its name cannot be what gives it away;
  // the match is made through git.
  const Json candidates = ok("workspace_moved_folder_candidates", Json{{"path", moved}});
  ASSERT_EQ(candidates.size(), 1U) << candidates;
  EXPECT_EQ(candidates[0]["project_id"], id);
  EXPECT_EQ(candidates[0]["folder_id"], folder_id);
  EXPECT_EQ(candidates[0]["matched_by"], "git");

  const Json relocated = ok("workspace_relocate_folder",
                            Json{{"projectId", id}, {"folderId", folder_id}, {"newPath", moved}});
  // The only folder is also the primary one, so the project's own path moves with it.
  EXPECT_EQ(relocated["path"], moved);
  EXPECT_EQ(relocated["available"], true);
  EXPECT_EQ(session_dirs("s").first, moved);
  // This line says "新位置" where the log line of a save gives the new path.
  EXPECT_EQ(logs.matching("[project-relocate] 1 个任务 " + repo + " → 新位置").size(), 1U);
}

TEST_F(MovedFolderCommandsTest, RelocationRefusalsAndAFailedSessionMove) {
  const std::string gone = folder("gone");
  const std::string here = folder("here");
  const Json created = create("P", {gone, here});
  const std::string id = created["id"];
  const std::string gone_id = created["folders"][0]["id"];
  const std::string here_id = created["folders"][1]["id"];
  // Only a folder that is missing from its old place can be relocated; "here" stays on disk for
  // the case that is refused for this reason.
  stdfs::remove(gone);
  const std::string target = folder("target");

  struct Case {
    std::string_view name;
    std::string project_id;
    std::string folder_id;
    std::string text;
  };
  const Case cases[] = {
      {"unknown project", "nope", gone_id, "关联文件夹失败：项目不存在"},
      {"unknown folder", id, "nope", "关联文件夹失败：项目里没有这个文件夹"},
      // The registry names the folder by its stored name.
      {"folder still there", id, here_id, "关联文件夹失败：「here」还在原来的位置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(
        refused("workspace_relocate_folder",
                Json{{"projectId", c.project_id}, {"folderId", c.folder_id}, {"newPath", target}}),
        c.text);
  }

  // Set after the refusals, which never get as far as moving sessions. This project has no
  // sessions, and the failure is still reported.
  state_->sessions_.fail_relocation = true;
  EXPECT_EQ(refused("workspace_relocate_folder",
                    Json{{"projectId", id}, {"folderId", gone_id}, {"newPath", target}}),
            "项目已关联新文件夹，但原文件夹里的任务没能迁过去：database is locked");
  // The folder change itself stays saved.
  EXPECT_EQ(ok("workspace_get_project", Json{{"projectId", id}})["folders"][0]["path"], target);
}

}  // namespace
}  // namespace kelvane::workspace_commands
