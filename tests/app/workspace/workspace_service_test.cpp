/*
 * Creates the workspace service on a prepared home folder and checks what it leaves on disk, what
 * it answers, what it logs and what it asks of the session store. Loading, repair, migration and
 * the session backfill all happen while the service is being created, so a test plants its files
 * and sets the fake store's state first and calls start() after that. The fake's state is shared
 * with the service, which lets a test change an answer or a failure between two starts and read
 * the recorded calls afterwards. stored() and legacy() show the two files, while recent() and
 * stored_by_id() show the running service.
 */
#include "app/workspace/workspace_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace/project_ids.h"
#include "engine/toolkit/clock.h"
#include "tests/app/workspace/fake_session_store.h"
#include "tests/app/workspace/registry_fixture.h"
#include "tests/app/workspace/workspace_service_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::LogCapture;
using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using testing::FakeSessionStore;

constexpr std::uint64_t kStart = testing::kRegistryStart;
// Compared with the whole file, so the two-space indent, the key order and the missing final line
// feed are all part of what is checked. A different JSON writer setting breaks the tests that use
// it.
constexpr std::string_view kEmptyRegistry =
    "{\n  \"projects\": [],\n  \"absorbed_legacy_removed_paths\": []\n}";
constexpr std::string_view kEmptyLegacy = "{\n  \"recent\": [],\n  \"removed_paths\": []\n}";
using testing::WorkspaceServiceTest;

// ---- Loading, repair and migration -------------------------------------------------------------

TEST_F(WorkspaceServiceTest, AFreshStartWritesTwoEmptyStores) {
  // Guards the premise: the folder must be missing, so that the start itself has to create it.
  ASSERT_FALSE(stdfs::exists(data_dir()));
  auto service = start();
  ASSERT_TRUE(service);
  EXPECT_EQ(read_file(data("projects.json")), kEmptyRegistry);
  EXPECT_EQ(read_file(data("workspaces.json")), kEmptyLegacy);
  EXPECT_TRUE(service->recent().empty());
  EXPECT_TRUE(sessions_->state->opened.empty()) << "no database file, so nothing is opened";
  // Missing files are the normal first start, not a failure, so nothing is logged about them.
  EXPECT_TRUE(logs_.lines().empty());
  // Written by rename: no temporary file is left beside them.
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(data_dir())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives its entries in no specified order, so the names are sorted before
  // they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"projects.json", "workspaces.json"}));
}

// An object without either list still parses and counts as an empty registry. Session folders are
// turned into projects when the registry is rebuilt, and this start must not take that path.
TEST_F(WorkspaceServiceTest, AnEmptyObjectIsAnEmptyRegistryNotARebuild) {
  write_data("projects.json", "{}");
  write_legacy({.recent = {{.path = folder("legacy"), .name = "legacy", .last_opened_at = 1}}});
  create_session_db();
  sessions_->state->dirs = {folder("session")};
  // Marks the backfill as done. Otherwise it would add the session folder as a hidden project of
  // its own and the count of one below would say nothing about the rebuild.
  sessions_->state->marker = "1";
  auto service = start();
  ASSERT_TRUE(service);
  EXPECT_FALSE(stdfs::exists(data("projects.json.corrupt")));
  // The legacy entry is absorbed (the file parsed), but no session folder became a project.
  EXPECT_EQ(paths(service->recent()), std::vector<std::string>{folder("legacy")});
  // Counted in the file because recent() leaves hidden projects out and would not show a session
  // folder that had been added hidden.
  EXPECT_EQ(stored().projects.size(), 1u);
}

TEST_F(WorkspaceServiceTest, AnUnparseableRegistryIsBackedUpAndRebuilt) {
  const std::string app = folder("app");
  const std::string broken =
      R"({"projects":[{"id":"p","folders":[],"primary_folder_id":"f","name":"x",)"
      R"("last_opened_at":0}]})";  // no "added_at"
  // The text is valid JSON, but a project lacks a required key. One bad record makes the whole
  // file count as unparseable.
  write_data("projects.json", broken);
  write_legacy({.recent = {{.path = app,
                            .name = "App",
                            .last_opened_at = 5,
                            .added_at = 3,
                            .display_name = "Mine",
                            .sort_order = 2,
                            .is_worktree = true}}});
  create_session_db();
  // The app folder is listed by both sources. The legacy entry is taken first and the session
  // listing adds nothing for a path already known, so two projects result and not three.
  sessions_->state->dirs = {folder("session"), app};
  // With the backfill marked as done, the hidden session project can come only from the rebuild.
  sessions_->state->marker = "1";
  auto service = start();
  ASSERT_TRUE(service);

  // The backup holds the text exactly as it was found, so nothing a user had in the file is lost
  // by the rebuild.
  EXPECT_EQ(read_file(data("projects.json.corrupt")), broken);
  ASSERT_EQ(logs_.count("[workspace] 解析 projects.json 失败，将从旧版投影与会话库重建："), 1u)
      << ::testing::PrintToString(logs_.lines());
  const ProjectStore store = stored();
  ASSERT_EQ(store.projects.size(), 2u);
  const StoredWorkspaceProject& from_legacy = store.projects[0];
  // The id is computed from the path alone, so rebuilding the registry again gives the folder the
  // same id.
  EXPECT_EQ(from_legacy.id, path_project_id(app));
  EXPECT_EQ(from_legacy.primary_path(), app);
  EXPECT_EQ(from_legacy.name, "App");
  EXPECT_EQ(from_legacy.last_opened_at, 5u);
  EXPECT_EQ(from_legacy.added_at, 3u);
  EXPECT_EQ(from_legacy.display_name, "Mine");
  EXPECT_EQ(from_legacy.sort_order, 2u);
  // The legacy flag is_worktree is carried over into this field of another name.
  EXPECT_TRUE(from_legacy.is_permanent_worktree);
  EXPECT_FALSE(from_legacy.hidden);
  const StoredWorkspaceProject& from_sessions = store.projects[1];
  EXPECT_EQ(from_sessions.primary_path(), folder("session"));
  EXPECT_TRUE(from_sessions.hidden);
  // A session folder comes without a time of its own, so the clock's time at the start is used.
  EXPECT_EQ(from_sessions.added_at, now());
}

TEST_F(WorkspaceServiceTest, AnUnreadableRegistryIsRebuiltWithoutBackup) {
  // The byte ff cannot occur in UTF-8, so reading fails before there is any text to parse. That is
  // why no backup appears, unlike for a file that reads but does not parse.
  write_data("projects.json", "{\"projects\": [\xff]}");
  auto service = start();
  ASSERT_TRUE(service);
  EXPECT_FALSE(stdfs::exists(data("projects.json.corrupt")));
  EXPECT_EQ(logs_.lines(),
            std::vector<std::string>{
                "[workspace] 读取 projects.json 失败：stream did not contain valid UTF-8"});
  EXPECT_EQ(read_file(data("projects.json")), kEmptyRegistry);
}

TEST_F(WorkspaceServiceTest, ACorruptLegacyFileGivesOnlyItsRemovedPaths) {
  const std::string old = folder("old");
  // The number under "recent" makes the file fail as a whole. Its removed paths are picked out
  // separately, and there the 3 is skipped because it is not a string.
  const std::string legacy_text = R"({"recent": 5, "removed_paths": [")" + old + R"(", 3]})";
  write_data("workspaces.json", legacy_text);
  auto service = start();
  ASSERT_TRUE(service);

  EXPECT_EQ(read_file(data("workspaces.json.corrupt")), legacy_text);
  EXPECT_EQ(logs_.count("[workspace] 解析 workspaces.json 失败："), 1u);
  const ProjectStore store = stored();
  ASSERT_EQ(store.projects.size(), 1u);
  EXPECT_EQ(store.projects[0].primary_path(), old);
  // No project had this path, so one is created that is already removed. The removal is thereby
  // kept in the registry and is written back to the legacy file below.
  EXPECT_EQ(store.projects[0].removed_at, now());
  EXPECT_EQ(store.absorbed_legacy_removed_paths, std::vector<std::string>{old});
  EXPECT_TRUE(service->recent().empty());
  EXPECT_EQ(legacy().removed_paths, std::vector<std::string>{old});
}

// Differs from the test before in that projects.json exists and parses. Removals salvaged from a
// broken legacy file then have no effect, although this one names a registered folder.
TEST_F(WorkspaceServiceTest, ACorruptLegacyFileDoesNotTouchAWholeRegistry) {
  const std::string app = folder("app");
  write_registry({new_project_for_path("p", app, 1, false)});
  write_data("workspaces.json", R"({"recent": 5, "removed_paths": [")" + app + R"("]})");
  auto service = start();
  ASSERT_TRUE(service);
  EXPECT_EQ(ids(service->recent()), std::vector<std::string>{"p"});
  EXPECT_TRUE(stored().absorbed_legacy_removed_paths.empty());
}

TEST_F(WorkspaceServiceTest, LegacyEntriesBecomeProjectsAtTheEndUnderTheRecentLimit) {
  std::vector<StoredWorkspaceProject> projects;
  // Ten visible projects fill the limit exactly, so the next one to arrive has to be hidden.
  for (int i = 0; i < 10; ++i) {
    projects.push_back(
        new_project_for_path("p" + std::to_string(i), folder("p" + std::to_string(i)), 1, false));
  }
  write_registry(projects);
  // The first entry names a path already registered. The second has blanks around its path and
  // nothing but blanks as its name, so both need trimming, and its missing added_at reads as 0.
  write_legacy(
      {.recent = {{.path = folder("p3"), .name = "ignored", .last_opened_at = 9},
                  {.path = " " + folder("new") + " ", .name = "  ", .last_opened_at = 9}}});
  auto service = start();
  ASSERT_TRUE(service);

  const ProjectStore store = stored();
  ASSERT_EQ(store.projects.size(), 11u);
  EXPECT_EQ(store.projects[3].name, "p3") << "an entry for a known path is ignored";
  const StoredWorkspaceProject& added = store.projects[10];
  EXPECT_EQ(added.primary_path(), folder("new"));
  EXPECT_EQ(added.name, "new") << "a blank legacy name keeps the folder's name";
  EXPECT_EQ(added.added_at, now()) << "a legacy added_at of 0 keeps the current time";
  EXPECT_TRUE(added.hidden) << "the eleventh visible project";
  EXPECT_EQ(service->recent().size(), 10u);
  // Being hidden takes a project out of the recent list only. Its path still leads to its id.
  EXPECT_EQ(service->project_id_for_path(folder("new")), added.id);
}

// Follows one removal through three starts: it is applied and marked as absorbed, then the mark is
// cleared by opening the folder, and after that the same text counts as a new removal.
TEST_F(WorkspaceServiceTest, ALegacyRemovalAppliesOnceUntilTheFolderIsOpenedAgain) {
  const std::string app = folder("app");
  write_registry({new_project_for_path("p", app, 1, false)});
  // The same content is written before each start, so a difference in outcome comes from the
  // absorbed list in the registry and not from the legacy file.
  const LegacyWorkspaceStore removed_by_old_version{.removed_paths = {app}};
  write_legacy(removed_by_old_version);

  auto first = start();
  ASSERT_TRUE(first);
  EXPECT_EQ(stored().projects[0].removed_at, now());
  EXPECT_EQ(stored().absorbed_legacy_removed_paths, std::vector<std::string>{app});
  first.reset();

  // Absorbed: the same legacy removal has no further effect, even on a revived project.
  write_legacy(removed_by_old_version);
  // Moves the clock so that a removal applied at this start would carry a later time than the
  // first one.
  advance(10);
  auto second = start();
  ASSERT_TRUE(second);
  // Opening revives the removed project and also rewrites the legacy file, which then lists it as
  // recent again.
  ASSERT_TRUE(second->open(app));
  EXPECT_TRUE(stored().absorbed_legacy_removed_paths.empty()) << "opening forgets the mark";
  EXPECT_EQ(legacy().recent.size(), 1u);
  second.reset();

  // An earlier version of the application removes it again meanwhile: that counts.
  write_legacy(removed_by_old_version);
  advance(10);
  auto third = start();
  ASSERT_TRUE(third);
  // The clock has moved by 20 since the first removal, so equality with now() proves that this is
  // a new one and not the old time left in place.
  EXPECT_EQ(stored().projects[0].removed_at, now());
  EXPECT_TRUE(third->recent().empty());
}

// Three damaged records go in and one whole record comes out.
TEST_F(WorkspaceServiceTest, LoadingRepairsTheStoredRecords) {
  const std::string app = folder("app");
  stdfs::create_directory_symlink(app, home() / "link");
  // The path goes through the link, so it is a different text from the app folder's path although
  // both lead to the same place.
  StoredWorkspaceProject twice = new_project_for_path("p", (home() / "link").string(), 1, false);
  // Becomes a duplicate once the link above is resolved. Only the first of the two is kept, so
  // three folders shrink to two.
  twice.folders.push_back(StoredWorkspaceFolder{.id = "again", .path = app, .name = "again"});
  twice.folders.push_back(StoredWorkspaceFolder{.id = "gone", .path = " /no/such ", .name = "g"});
  // Matches no folder, so the repair makes the first remaining folder the primary one.
  twice.primary_folder_id = "nothing";
  // Repeats an id already used, and the earlier record wins.
  StoredWorkspaceProject same_id = new_project_for_path("p", folder("other"), 1, false);
  // Without a usable path the record has nothing to stand for and is dropped.
  StoredWorkspaceProject empty_paths = new_project_for_path("q", "", 1, false);
  write_registry({twice, same_id, empty_paths});
  auto service = start();
  ASSERT_TRUE(service);

  const ProjectStore store = stored();
  ASSERT_EQ(store.projects.size(), 1u);
  const StoredWorkspaceProject& repaired = store.projects[0];
  ASSERT_EQ(repaired.folders.size(), 2u);
  EXPECT_EQ(repaired.folders[0].path, app) << "stored as its canonical path";
  EXPECT_EQ(repaired.folders[1].path, "/no/such") << "a missing folder stays, trimmed";
  EXPECT_EQ(repaired.primary_folder_id, repaired.folders[0].id);
  // A folder without git identity is written without the key; a null display name as null.
  const std::string text = read_file(data("projects.json"));
  // The two absent values are written differently: this key is left out altogether, while the
  // display name is kept as an explicit null.
  EXPECT_EQ(text.find("git_root"), std::string::npos);
  EXPECT_NE(text.find("\"display_name\": null"), std::string::npos);
}

TEST_F(WorkspaceServiceTest, AStoredGitIdentityIsKeptThroughALoad) {
  StoredWorkspaceProject project = new_project_for_path("p", folder("app"), 1, false);
  project.folders[0].git_root = std::string(40, 'a');
  write_registry({project});
  auto service = start();
  ASSERT_TRUE(service);
  // Looked up in the file as well as in the running service, because the start writes the registry
  // back and could lose the value in either place.
  EXPECT_EQ(stored().projects[0].folders[0].git_root, std::string(40, 'a'));
  ASSERT_TRUE(service->stored_by_id("p"));
  EXPECT_EQ(service->stored_by_id("p")->folders[0].git_root, std::string(40, 'a'));
}

// ---- The session backfill ----------------------------------------------------------------------

TEST_F(WorkspaceServiceTest, TheBackfillRunsUntilItsMarkerIsExactlyOne) {
  // A marker of nullopt means that none is stored. The table shows a comparison with the exact
  // text "1": neither trimming nor another spelling of true is accepted, and a failed read counts
  // as not done even if the stored text is "1".
  struct Case {
    std::string_view name;
    std::optional<std::string> marker;
    bool marker_read_fails;
    bool runs;
  };
  const Case cases[] = {
      {"no marker", std::nullopt, false, true},
      {"zero", "0", false, true},
      {"the word true", "true", false, true},
      {"one with blanks", " 1", false, true},
      {"a read error counts as not done", "1", true, true},
      {"exactly one", "1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has a home of its own, so the registry and the hidden project written by one row
    // cannot reach the next.
    TempDir home;
    // Declared after the folder, so HOME is restored before the folder it points to is deleted.
    ScopedEnv home_env("HOME", home.path().string());
    const stdfs::path dir = home.path() / ".config" / "kelvane";
    (void)home.write(".config/kelvane/kelvane.db", "");
    // Ids are computed from the canonical path. A temporary folder reached through a link would
    // otherwise give an id that the service does not use.
    const std::string session_dir = stdfs::canonical(home.path()).string();
    auto sessions = std::make_shared<FakeSessionStore>();
    sessions->state->marker = c.marker;
    sessions->state->marker_read_fails = c.marker_read_fails;
    sessions->state->dirs = {session_dir};
    (void)home.write(".config/kelvane/projects.json", "{}");  // parsed: no rebuild

    auto service = WorkspaceService::new_at(dir, {.sessions = sessions, .clock = &clock_});
    ASSERT_TRUE(service);
    EXPECT_EQ(sessions->state->backfills.size(), c.runs ? 1u : 0u);
    if (!c.runs) {
      // Skipping the backfill also skips the step that turns session folders into hidden projects.
      EXPECT_TRUE((*service)->stored_by_id(path_project_id(session_dir)) == std::nullopt);
      continue;
    }
    // The session folder became a hidden project before the pairs were made.
    const std::string id = path_project_id(session_dir);
    // Each pair is a session folder and the id of its project, so the project must exist before
    // the sessions can be tied to it.
    EXPECT_EQ(sessions->state->backfills[0],
              (std::vector<std::pair<std::string, std::string>>{{session_dir, id}}));
    ASSERT_TRUE((*service)->stored_by_id(id));
    EXPECT_TRUE((*service)->stored_by_id(id)->hidden);
    EXPECT_EQ(sessions->state->marker, "1");
  }
}

TEST_F(WorkspaceServiceTest, BackfillFailuresArePrintedAndRetriedAtTheNextStart) {
  create_session_db();
  sessions_->state->backfill_fails = true;
  // The returned service is dropped at the end of the statement, so each such line is a complete
  // start and stop.
  ASSERT_TRUE(start());
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{
                               "[workspace] 回填会话 project_id 失败，下次启动重试：database disk "
                               "image is malformed"});
  // The marker stays unset after a failure, and that alone makes the next start try again.
  EXPECT_EQ(sessions_->state->marker, std::nullopt);

  sessions_->state->backfill_fails = false;
  sessions_->state->marker_write_fails = true;
  ASSERT_TRUE(start());
  EXPECT_EQ(logs_.count("[workspace] 写回填完成标记失败，下次启动会重跑：attempt to write a "
                        "readonly database"),
            1u);
  // The failed run counts as well: one from the first start and one from the second, whose work
  // succeeded but could not be marked as done.
  EXPECT_EQ(sessions_->state->backfills.size(), 2u);

  sessions_->state->marker_write_fails = false;
  ASSERT_TRUE(start());
  EXPECT_EQ(sessions_->state->marker, "1");
  ASSERT_TRUE(start());
  // The third start had to repeat the work because its marker was missing, and the fourth found
  // the marker and added no run.
  EXPECT_EQ(sessions_->state->backfills.size(), 3u) << "done once, never again";
}

TEST_F(WorkspaceServiceTest, ADatabaseThatDoesNotOpenOrReadIsNoDatabase) {
  create_session_db();
  sessions_->state->dirs = {folder("session")};
  sessions_->state->open_fails = true;
  auto service = start();
  ASSERT_TRUE(service);
  // Shows that opening was tried and failed, so the empty registry is not simply the result of a
  // database that was not looked for.
  EXPECT_FALSE(sessions_->state->opened.empty());
  EXPECT_TRUE(stored().projects.empty());
  EXPECT_TRUE(logs_.lines().empty());

  sessions_->state->open_fails = false;
  sessions_->state->dirs_fail = true;
  sessions_->state->marker = "1";
  // Without the file the next start has to rebuild and therefore asks for the session folders,
  // which is the call that now fails. A registry that parsed would not lead there.
  stdfs::remove(data("projects.json"));
  ASSERT_TRUE(start());
  EXPECT_TRUE(stored().projects.empty());
}

TEST_F(WorkspaceServiceTest, WithoutASessionStoreNoSessionDataIsUsed) {
  create_session_db();
  // The database file exists, but no session store is passed in, so the service has to start
  // without one.
  auto service = WorkspaceService::new_at(data_dir(), {.clock = &clock_});
  ASSERT_TRUE(service) << service.error().display();
  EXPECT_TRUE(stored().projects.empty());
}

TEST_F(WorkspaceServiceTest, TheSessionDatabaseIsLookedForInTheEngineHome) {
  TempDir engine_home;
  (void)engine_home.write("kelvane.db", "");
  create_session_db();  // in the data directory: not the one looked for
  ScopedEnv configured("VINTREL_HOME", engine_home.path().string());
  ASSERT_TRUE(start());
  // One start opens the database twice, both times under the configured folder. The file in the
  // data directory is not opened even though it has the same name.
  EXPECT_EQ(sessions_->state->opened,
            (std::vector<stdfs::path>{engine_home.path() / "kelvane.db",
                                      engine_home.path() / "kelvane.db"}));
}

TEST_F(WorkspaceServiceTest, StartingFailsWhenTheFolderOrAFileCannotBeWritten) {
  (void)home_.write(".config", "a file where the folder belongs");
  // Calls new_at directly because the error itself is examined here.
  auto blocked = WorkspaceService::new_at(data_dir(), {.sessions = sessions_, .clock = &clock_});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is_io());
  // Clears the first obstacle, so that the second failure comes from projects.json and not from
  // the folder above it.
  stdfs::remove(home() / ".config");

  // A folder with content in place of the file: it cannot be read as text, and a rename cannot put
  // a file over it.
  stdfs::create_directories(data("projects.json") / "in-the-way");
  auto unwritable = WorkspaceService::new_at(data_dir(), {.sessions = sessions_, .clock = &clock_});
  ASSERT_FALSE(unwritable);
  EXPECT_FALSE(unwritable.error().display().empty());
}

}  // namespace
}  // namespace kelvane::workspace
