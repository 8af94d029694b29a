// The project commands by id and the sidebar's commands by path, through the real dispatcher.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lib/ipc/command_dispatcher.h"
#include "tests/app/lib/commands/workspace/workspace_command_fixture.h"

namespace kelvane::workspace_commands {
namespace {

using testing::ProjectEvent;
using testing::WorkspaceCommandTest;
using vintrel::json::Json;

// Adds readers that go through the commands themselves, so the tests see a project as the front
// end would and not as the registry stores it.
class ProjectCommandsTest : public WorkspaceCommandTest {
 protected:
  // Keeps the order of workspace_recent. display_name is null until a project has a name of its
  // own, and then the plain name stands in for it.
  std::vector<std::string> recent_names() {
    std::vector<std::string> names;
    for (const Json& project : ok("workspace_recent", Json::object())) {
      names.push_back(project["display_name"].is_string()
                          ? project["display_name"].get<std::string>()
                          : project["name"].get<std::string>());
    }
    return names;
  }
  Json project(const std::string& id) {
    return ok("workspace_get_project", Json{{"projectId", id}});
  }
};

// The whole life of a two-folder project as the front end drives it.
TEST_F(ProjectCommandsTest, TwoFolderProjectIsListedRenamedReorderedFlaggedAndRemoved) {
  const std::string app = folder("app");
  const std::string lib = folder("lib");
  const Json created = create("Suite", {app, lib});
  const std::string id = created["id"].get<std::string>();
  ASSERT_EQ(created["folders"].size(), 2U);
  // The project's path is its primary folder, here the first of the two; the folders keep the
  // order in which they were given.
  EXPECT_EQ(created["path"], app);
  EXPECT_EQ(created["folders"][1]["path"], lib);
  // The whole list is compared, so this also shows that creation records a single event; nullopt
  // stands for no error.
  EXPECT_EQ(state_->events_.recorded,
            (std::vector<ProjectEvent>{{"outcome", "project_create", {app, lib}, std::nullopt}}));
  const std::string other = ok("workspace_open", Json{{"path", folder("other")}})["id"];

  // "other" was opened after "Suite" was created and comes first: the list starts with the newest.
  EXPECT_EQ(recent_names(), (std::vector<std::string>{"other", "Suite"}));

  // The name is stored without its outer spaces, and the command answers null instead of the
  // project, so the result is read back by id.
  EXPECT_EQ(ok("workspace_rename_project", Json{{"projectId", id}, {"name", "  Renamed "}}),
            Json(nullptr));
  EXPECT_EQ(project(id)["display_name"], "Renamed");

  // Each project gets its index in the given list as sort_order, here 0 for the suite and 1 for
  // the other.
  ok("workspace_reorder_projects", Json{{"projectIds", {id, other}}});
  EXPECT_EQ(project(id)["sort_order"], 0);
  EXPECT_EQ(project(other)["sort_order"], 1);

  ok("workspace_set_project_worktree", Json{{"projectId", id}, {"isWorktree", true}});
  EXPECT_EQ(project(id)["is_worktree"], true);

  // Removal is soft: the project leaves the list, is still found by id, and a second removal of
  // the same id succeeds.
  EXPECT_EQ(ok("workspace_remove_project", Json{{"projectId", id}}), Json(nullptr));
  EXPECT_EQ(ok("workspace_remove_project", Json{{"projectId", id}}), Json(nullptr));
  EXPECT_EQ(recent_names(), (std::vector<std::string>{"other"}));
  EXPECT_EQ(project(id)["id"], id);
}

// Reads answer null or an empty list and edits do nothing, but removal refuses an unknown id. An
// id that was already removed is still known, which is why removing it twice succeeds in the test
// above.
TEST_F(ProjectCommandsTest, UnknownIdsAnswerNothingOrChangeNothing) {
  const Json payloads[] = {Json{{"projectId", "nope"}}};
  EXPECT_EQ(ok("workspace_get_project", payloads[0]), Json(nullptr));
  EXPECT_EQ(ok("workspace_project_folder_usage", payloads[0]), Json::array());
  EXPECT_EQ(ok("workspace_rename_project", Json{{"projectId", "nope"}, {"name", "x"}}),
            Json(nullptr));
  EXPECT_EQ(ok("workspace_set_project_worktree", Json{{"projectId", "nope"}, {"isWorktree", true}}),
            Json(nullptr));
  EXPECT_EQ(refused("workspace_remove_project", payloads[0]), "移除项目失败：项目不存在");
}

TEST_F(ProjectCommandsTest, FolderUsageCountsEachFolderInOrder) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  const std::string c = folder("c");
  const Json created = create("Three", {a, b, c});
  const std::string id = created["id"];
  add_session("s1", a, std::nullopt, id);
  // Sessions are counted by folder and not by owner, so this one counts for b although it belongs
  // to another project. With s3 below, b gets 2, while a has only s1 and c has none.
  add_session("s2", b, std::nullopt, "another project");
  add_session("s3", folder("elsewhere"), b, std::nullopt);  // a worktree session grouped under b

  const Json usage = ok("workspace_project_folder_usage", Json{{"projectId", id}});
  const Json expected = Json::array({
      Json{{"folder_id", created["folders"][0]["id"]}, {"path", a}, {"session_count", 1}},
      Json{{"folder_id", created["folders"][1]["id"]}, {"path", b}, {"session_count", 2}},
      Json{{"folder_id", created["folders"][2]["id"]}, {"path", c}, {"session_count", 0}},
  });
  EXPECT_EQ(usage, expected);
}

// A claim tells which project already has a path as its primary folder.
TEST_F(ProjectCommandsTest, PrimaryClaimsKeepTheCallersSpellingAndHonourTheExclusion) {
  const std::string app = folder("app");
  const std::string id = create("App", {app})["id"];
  // The project was created without the trailing slash. The path still matches, and the answer
  // repeats it as the caller wrote it.
  const Json claim{
      {"path", app + "/"}, {"project_id", id}, {"project_name", "App"}, {"visible", true}};
  struct Case {
    std::string_view name;
    Json payload;
    Json answer;
  };
  // The free folder has no project and adds no entry, so two paths give one claim. A null
  // exclusion counts as none, and excluding the owner leaves an empty list.
  const Case cases[] = {
      {"no exclusion", Json{{"paths", {app + "/", folder("free")}}}, Json::array({claim})},
      {"null exclusion", Json{{"paths", {app + "/"}}, {"excludeProjectId", nullptr}},
       Json::array({claim})},
      {"excluded", Json{{"paths", {app + "/"}}, {"excludeProjectId", id}}, Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(ok("workspace_primary_claims", c.payload), c.answer);
  }
}

TEST_F(ProjectCommandsTest, CreationRefusalsAreTheRegistrysTextsAndAreRecorded) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  std::vector<std::string> eleven;
  // Eleven folders are one more than the limit of 10 that the refusal names.
  for (int i = 0; i < 11; ++i) eleven.push_back(folder("many/" + std::to_string(i)));
  struct Case {
    std::string_view name;
    std::vector<std::string> folders;
    std::string primary;
    std::string_view text;
  };
  const Case cases[] = {
      {"no folder", {}, a, "保存项目失败：至少需要一个文件夹"},
      {"too many", eleven, eleven[0], "保存项目失败：一个项目最多关联 10 个文件夹"},
      {"primary elsewhere", {a}, b, "保存项目失败：主文件夹不在所选文件夹里"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Drops the event of the case before, so that the comparison below sees this case alone.
    state_->events_.recorded.clear();
    EXPECT_EQ(refused("workspace_create_project",
                      Json{{"name", "P"}, {"folderPaths", c.folders}, {"primaryPath", c.primary}}),
              c.text);
    // The event holds the folders as they were sent, even an empty list, and the same text that
    // the caller got.
    EXPECT_EQ(
        state_->events_.recorded,
        (std::vector<ProjectEvent>{{"outcome", "project_create", c.folders, std::string(c.text)}}));
  }
  // None of the three refusals left a project behind.
  EXPECT_EQ(ok("workspace_recent", Json::object()), Json::array());
}

TEST_F(ProjectCommandsTest, BadArgumentsAreRefusedBeforeTheRegistryIsTouched) {
  const std::string app = folder("app");
  const std::string id = create("App", {app})["id"];
  struct Case {
    std::string_view command;
    Json payload;
    std::string_view text;
  };
  // Two cases leave out a required key and one sends text for a boolean; the two kinds of error
  // have their own wording.
  const Case cases[] = {
      {"workspace_remove_project", Json::object(),
       "invalid args `projectId` for command `workspace_remove_project`: command "
       "workspace_remove_project missing required key projectId"},
      {"workspace_set_project_worktree", Json{{"projectId", id}, {"isWorktree", "yes"}},
       "invalid args `isWorktree` for command `workspace_set_project_worktree`: invalid type at "
       "isWorktree: expected a boolean, found string"},
      {"workspace_set_worktree", Json{{"path", app}},
       "invalid args `isWorktree` for command `workspace_set_worktree`: command "
       "workspace_set_worktree missing required key isWorktree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    EXPECT_EQ(refused(c.command, c.payload), c.text);
  }
  // The refused "yes" did not set the flag, and the refused removal left the project in the list.
  EXPECT_EQ(ok("workspace_get_project", Json{{"projectId", id}})["is_worktree"], false);
  EXPECT_EQ(ok("workspace_recent", Json::object()).size(), 1U);
}

TEST_F(ProjectCommandsTest, AStateWithoutTheWorkspaceServicesIsRefused) {
  ipc::testing::FullManagedState bare;  // its state is no WorkspaceState
  // Handlers and runtime are the fixture's own and only the state differs, so the refusal can come
  // from nothing but the state.
  const ipc::DispatchContext context{handlers_, bare, runtime_};
  auto answers = std::make_shared<ipc::testing::Answers>();
  // The dispatcher returns true because it took the command; the failure itself arrives as an
  // answer.
  ASSERT_TRUE(ipc::command_dispatcher(
      context, ipc::testing::invocation("workspace_recent", Json::object(), answers)));
  // Exactly one answer must have come before the first one is read.
  ASSERT_EQ(answers->received.size(), 1U);
  EXPECT_FALSE(answers->received[0].ok);
  EXPECT_EQ(answers->received[0].value, ipc::not_managed_text("state", "workspace_recent"));
}

// ---- By primary path -----------------------------------------------------------------------

TEST_F(ProjectCommandsTest, RecentCommandsAddressProjectsByPrimaryPath) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  const std::string c = folder("c");
  // Opened in reverse, because the newest project is listed first.
  for (const std::string& path : {c, b, a}) ok("workspace_open", Json{{"path", path}});
  EXPECT_EQ(recent_names(), (std::vector<std::string>{"a", "b", "c"}));

  // The middle path belongs to no project and is skipped: c gets 0, a gets 1.
  ok("workspace_reorder", Json{{"paths", {c, folder("none"), a}}});
  // The list still comes as a, b, c after the reorder: sort_order is handed to the caller as a
  // field and does not change the order of this answer. b was not named and keeps null.
  const Json listed = ok("workspace_recent", Json::object());
  EXPECT_EQ(listed[0]["sort_order"], 1);
  EXPECT_EQ(listed[1]["sort_order"], nullptr);
  EXPECT_EQ(listed[2]["sort_order"], 0);

  // The trailing slash does not keep the path from matching b.
  ok("workspace_rename", Json{{"path", b + "/"}, {"name", "Bee"}});
  ok("workspace_set_worktree", Json{{"path", b}, {"isWorktree", true}});
  EXPECT_EQ(ok("workspace_recent", Json::object())[1]["display_name"], "Bee");
  EXPECT_EQ(ok("workspace_recent", Json::object())[1]["is_worktree"], true);
  // A name of spaces only clears the display name back to null, so the project shows its plain
  // name again.
  ok("workspace_rename", Json{{"path", b}, {"name", "   "}});
  EXPECT_EQ(ok("workspace_recent", Json::object())[1]["display_name"], nullptr);

  // A path of no project: nothing changes, and nothing is an error.
  EXPECT_EQ(ok("workspace_rename", Json{{"path", "/nowhere"}, {"name", "x"}}), Json(nullptr));
  EXPECT_EQ(ok("workspace_set_worktree", Json{{"path", "/nowhere"}, {"isWorktree", true}}),
            Json(nullptr));

  ok("workspace_remove_recent", Json{{"path", b}});
  EXPECT_EQ(recent_names(), (std::vector<std::string>{"a", "c"}));
}

// A path without a project is written to a list in the projects file. Removing it again adds no
// second entry, and a path of spaces only is not stored.
TEST_F(ProjectCommandsTest, RemovingAnUnknownRecentPathRemembersItOnce) {
  const std::string legacy = folder("legacy");
  ok("workspace_remove_recent", Json{{"path", legacy}});
  ok("workspace_remove_recent", Json{{"path", legacy}});
  ok("workspace_remove_recent", Json{{"path", "   "}});
  // Read from the file on disk, so this also shows that the removal was saved.
  const Json stored = Json::parse(kelvane::testing::read_file(state_->service_->projects_path()));
  EXPECT_EQ(stored["absorbed_legacy_removed_paths"], Json::array({legacy}));
}

}  // namespace
}  // namespace kelvane::workspace_commands
