// The worktree and environment commands through the real dispatcher, with real git repositories,
// the real `sh` running the environment's scripts and the session database in the case's HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/app/lib/commands/workspace/workspace_command_fixture.h"

namespace kelvane::workspace_commands::testing {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;

// The helpers are linked through stored state: an environment is saved under its project folder, a
// session is created with that same folder as its environment id, and the session id then drives
// listing, folder lookup and removal. A test that expects scripts to run has to store the
// environment before it creates the session.
class WorktreeCommandTest : public WorkspaceCommandTest {
 protected:
  // Stores the environment of `project` with these scripts through the command.
  void store_environment(const std::string& project, std::string_view setup,
                         std::string_view cleanup) {
    // Only the "default" scripts are given. The name and the variable show up later in the
    // creation log: "Web" in the "Running setup script (Web)" line, and PORT as "port 4100" when a
    // script echoes it.
    const Json stored =
        ok("environment_upsert",
           Json{{"env",
                 {{"projectDir", project},
                  {"name", "Web"},
                  {"setup", {{"default", setup}}},
                  {"cleanup", {{"default", cleanup}}},
                  {"variables", Json::array({{{"key", "PORT"}, {"value", "4100"}}})}}}});
    EXPECT_EQ(stored["projectDir"], project);
  }
  // A new worktree session of `project` with the project's environment, and its creation log.
  std::pair<std::string, std::string> create_session(const std::string& project) {
    // An environment has no id of its own here; it is addressed by its project folder, so
    // `project` is passed twice.
    const Json meta = ok(
        "session_create_project_worktree",
        Json{{"workingDir", project}, {"permissionMode", "default"}, {"environmentId", project}});
    const std::string id = meta.value("id", "");
    // The creation log is read back with a second call, because it is kept with the session's
    // origin.
    const Json origin = ok("session_forked_from", Json{{"sessionId", id}});
    return {id, origin.value("worktreeLog", "")};
  }
  std::vector<std::string> listed_worktrees() {
    std::vector<std::string> ids;
    // The call returns its Json by value, and the loop keeps that temporary alive until it ends.
    // Looping over a part of the temporary instead could leave a dangling reference.
    for (const Json& item : ok("worktrees_list", Json::object())) {
      ids.push_back(item.value("sessionId", ""));
    }
    return ids;
  }
};

TEST_F(WorktreeCommandTest, EnvironmentsAreStoredReadListedAndDeleted) {
  EXPECT_EQ(ok("environments_list", Json::object()), Json::array());
  // An unknown folder is answered with null, not with an error.
  EXPECT_EQ(ok("environment_get", Json{{"projectDir", "/work/app"}}), Json(nullptr));

  // The spaces and the tab around the folder are trimmed before it becomes the key, so "
  // /work/app \t" is stored as "/work/app".
  const Json stored =
      ok("environment_upsert", Json{{"env", {{"projectDir", "  /work/app \t"}, {"name", "App"}}}});
  // Comparing the dumped text pins the order of the keys as well as the defaults: every script
  // left out comes back as an empty string, every list as an empty array.
  EXPECT_EQ(stored.dump(),
            R"({"projectDir":"/work/app","name":"App","setup":{"default":"","macos":"",)"
            R"("linux":"","windows":""},"cleanup":{"default":"","macos":"","linux":"",)"
            R"("windows":""},"variables":[],"actions":[]})");
  EXPECT_EQ(ok("environment_get", Json{{"projectDir", "/work/app"}}), stored);
  // Folders are matched as text, so a trailing slash names a different, unknown environment.
  EXPECT_EQ(ok("environment_get", Json{{"projectDir", "/work/app/"}}), Json(nullptr));
  EXPECT_EQ(ok("environments_list", Json::object()), Json::array({stored}));

  // Deleting an environment that does not exist succeeds with the same null answer as a real
  // deletion.
  EXPECT_EQ(ok("environment_delete", Json{{"projectDir", "/work/other"}}), Json(nullptr));
  EXPECT_EQ(ok("environment_delete", Json{{"projectDir", "/work/app"}}), Json(nullptr));
  EXPECT_EQ(ok("environments_list", Json::object()), Json::array());
}

TEST_F(WorktreeCommandTest, EnvironmentArgumentsAndFoldersAreRefused) {
  struct Case {
    std::string_view name;
    std::string_view command;
    Json payload;
    std::string_view error_start;
  };
  // There are two kinds of refusal. Arguments of the wrong shape fail with "invalid args" and the
  // argument's name, while a well-formed folder that breaks a rule gets its own message. Three
  // spaces count as empty, not as a relative path.
  const Case cases[] = {
      {"relative folder", "environment_upsert", Json{{"env", {{"projectDir", "app"}}}},
       "项目目录须为绝对路径"},
      {"blank folder", "environment_upsert", Json{{"env", {{"projectDir", "   "}}}},
       "项目目录不能为空"},
      {"env not an object", "environment_upsert", Json{{"env", "x"}}, "invalid args `env`"},
      {"a variable without value", "environment_upsert",
       Json{{"env", {{"projectDir", "/a"}, {"variables", Json::array({{{"key", "K"}}})}}}},
       "invalid args `env`"},
      {"no env", "environment_upsert", Json::object(), "invalid args `env`"},
      {"folder not text", "environment_get", Json{{"projectDir", 3}}, "invalid args `projectDir`"},
      {"no folder", "environment_delete", Json::object(), "invalid args `projectDir`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(refused(c.command, c.payload).starts_with(c.error_start));
  }
  // None of the refused calls may leave a store file behind, not even an empty one.
  EXPECT_FALSE(stdfs::exists(home_.path() / ".config" / "kelvane" / "environments.json"));
}

TEST_F(WorktreeCommandTest, AWorktreeSessionRunsItsSetupAndIsRemovedAfterItsCleanup) {
  const std::string project = make_repo("web");
  const stdfs::path record = home_.path() / "cleanup.txt";
  // The setup script prints the port, then runs pwd only if "a.txt" is already checked out in the
  // worktree. The cleanup script writes its record only while the worktree still exists, and
  // writes it outside the worktree so that it survives the removal.
  store_environment(project, "echo \"port $PORT\"; test -f \"$KELVANE_WORKTREE_PATH/a.txt\" && pwd",
                    "test -d \"$KELVANE_WORKTREE_PATH\" && echo \"$KELVANE_WORKTREE_PATH\" > '" +
                        record.string() + "'");
  const auto [id, log] = create_session(project);
  const auto [worktree, group] = session_dirs(id);
  EXPECT_EQ(group, project);
  // Only the tail of the log is compared, as what comes before it is not fixed here. The line
  // after "port 4100" is the output of pwd: scripts run in the project folder, not in the
  // worktree, which they reach through KELVANE_WORKTREE_PATH.
  EXPECT_TRUE(log.ends_with("Worktree created at " + worktree +
                            "\n[info] Running setup script (Web)\nport 4100\n" + project +
                            "\n[info] setup script finished\n"))
      << log;
  EXPECT_EQ(listed_worktrees(), std::vector<std::string>{id});

  EXPECT_EQ(ok("worktree_remove", Json{{"sessionId", id}}), Json(nullptr));
  // The record holds the worktree's path only if cleanup ran before the folder was deleted.
  EXPECT_EQ(read_file(record), worktree + "\n");
  EXPECT_FALSE(stdfs::exists(worktree));
  EXPECT_TRUE(listed_worktrees().empty());
  EXPECT_EQ(dev_.calls, std::vector<std::string>{"stop " + id}) << "its preview goes with it";
}

TEST_F(WorktreeCommandTest, AFailingSetupScriptsMessageReachesTheCreationLog) {
  const std::string project = make_repo("api");
  // The setup message goes to standard error, which must reach the log too. The cleanup's "exit 1"
  // matters only at the removal below.
  store_environment(project, "echo 'cannot reach the registry' >&2; exit 2", "exit 1");
  const auto [id, log] = create_session(project);
  EXPECT_TRUE(log.ends_with("[info] Running setup script (Web)\ncannot reach the registry\n"
                            "[warn] setup script exited with an error\n"))
      << log;
  const std::string worktree = session_dirs(id).first;
  // A failed setup is a warning only: the session exists and its worktree stays checked out.
  EXPECT_TRUE(stdfs::exists(stdfs::path(worktree) / "a.txt"));

  // A failing cleanup script does not keep the worktree; the removal goes on.
  EXPECT_EQ(ok("worktree_remove", Json{{"sessionId", id}}), Json(nullptr));
  EXPECT_FALSE(stdfs::exists(worktree));
}

TEST_F(WorktreeCommandTest, WorktreeCommandsRefuseWhatIsNoWorktree) {
  const std::string plain = folder("plain");
  EXPECT_EQ(refused("workspace_create_permanent_worktree", Json{{"projectDir", plain}}),
            "当前目录不是 git 仓库，无法新建工作树");
  // A missing folder is reported with the system's own error text, which keeps it apart from a
  // folder that exists but is no repository.
  EXPECT_EQ(refused("workspace_create_permanent_worktree",
                    Json{{"projectDir", (home_.path() / "missing").string()}}),
            "No such file or directory");

  add_session("ordinary", plain, std::nullopt, std::nullopt);
  // The refusal has to come before any side effect, so the stored row and the preview are checked
  // afterwards.
  EXPECT_EQ(refused("worktree_remove", Json{{"sessionId", "ordinary"}}),
            "该会话不是工作树会话，无法作为工作树删除");
  EXPECT_EQ(session_dirs("ordinary").first, plain);
  EXPECT_TRUE(dev_.calls.empty()) << "a session that stays keeps its preview";
  EXPECT_TRUE(listed_worktrees().empty());
}

TEST_F(WorktreeCommandTest, APermanentWorktreeIsAFolderOfTheRepository) {
  const std::string project = make_repo("lib");
  const Json made = ok("workspace_create_permanent_worktree", Json{{"projectDir", project}});
  ASSERT_TRUE(made.is_string());
  // From here on this local hides the fixture's folder() helper.
  const stdfs::path folder = made.get<std::string>();
  EXPECT_EQ(read_file(folder / "a.txt"), "one\n");
  EXPECT_EQ(folder.filename(), "lib");
  // One more folder lies between "worktrees" and "lib"; its name is not checked.
  EXPECT_EQ(folder.parent_path().parent_path(), home_.path() / ".kelvane" / "worktrees");
  EXPECT_TRUE(listed_worktrees().empty());  // it belongs to no session
}

}  // namespace
}  // namespace kelvane::workspace_commands::testing
