/*
 * Runs the project registry over a real session database in a temporary HOME and checks which
 * session rows a start ties to a project. Sessions are stored through `open_sessions()` and
 * `add_session()`, the service is then built with `new_at()` on the same data directory, and
 * `project_of()` reads the outcome back. The directory is all that test and service share, so rows
 * meant for the first start must be stored before `new_at()` runs.
 */
#include "app/workspace/session_store_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "app/sqlite/sqlite.h"
#include "app/workspace/workspace_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::workspace {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using session_settings::PermissionMode;
using session_settings::SessionKind;

// The registry over a real session database: its own HOME, the database in the data directory.
class SessionStoreLinkTest : public ::testing::Test {
 protected:
  stdfs::path data_dir() const { return home_.path() / ".config" / "kelvane"; }

  std::string folder(std::string_view relative) const {
    const stdfs::path path = home_.path() / "work" / relative;
    stdfs::create_directories(path);
    return stdfs::canonical(path).string();
  }

  // Creates the data directory first, because SQLite makes a missing database file but not its
  // parent folders. The caller owns the connection, and a later call opens the same file again.
  sqlite::Connection open_sessions() {
    stdfs::create_directories(data_dir());
    auto db = session_store::open(data_dir() / "kelvane.db");
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
  }

  // A failed store ends this helper only, since ASSERT_TRUE returns from the function it stands
  // in; the calling test runs on.
  void add_session(sqlite::Connection& db, std::string id, std::string working_dir,
                   SessionKind kind, std::optional<std::string> group_dir = std::nullopt,
                   std::optional<std::string> project_id = std::nullopt) {
    session_store::StoredSession session;
    session.id = std::move(id);
    session.name = "会话";
    session.working_dir = std::move(working_dir);
    auto stored = session_store::store_new_session(db, session, kind, std::nullopt,
                                                   PermissionMode::AcceptEdits, std::nullopt,
                                                   std::move(group_dir), std::move(project_id),
                                                   std::nullopt);
    ASSERT_TRUE(stored) << stored.error().display();
  }

  std::optional<std::string> project_of(sqlite::Connection& db, std::string_view session_id) {
    auto row = session_store::get_row(db, session_id);
    // Two layers are checked: the query may fail, or succeed without finding a row. An empty
    // return value therefore means a session without a project.
    EXPECT_TRUE(row && *row);
    return (*row)->project_id;
  }

  TempDir home_;
  // Declared after `home_`, whose path it reads while being initialised, and so also destroyed
  // before that folder.
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv engine_home_{"VINTREL_HOME", std::nullopt};
};

TEST_F(SessionStoreLinkTest, StartUpTiesProjectSessionsToHiddenProjectsOnce) {
  const std::string app = folder("app");
  const std::string lib = folder("lib");
  {
    sqlite::Connection db = open_sessions();
    add_session(db, "in-app", app, SessionKind::Project);
    // The working directory is wt/lib-1, but the group directory names lib, and the session must
    // end up with lib's project.
    add_session(db, "worktree-of-lib", folder("wt/lib-1"), SessionKind::Project, lib);
    add_session(db, "general", folder("general"), SessionKind::General);
    // Shares app's folder but already carries a project id, which the start must not overwrite.
    add_session(db, "already-tied", app, SessionKind::Project, std::nullopt, "someone-else");
  }

  auto service = WorkspaceService::new_at(data_dir());
  ASSERT_TRUE(service) << service.error().display();
  const auto app_id = (*service)->project_id_for_path(app);
  const auto lib_id = (*service)->project_id_for_path(lib);
  ASSERT_TRUE(app_id && lib_id);
  EXPECT_TRUE((*service)->recent().empty());  // session folders come in hidden
  EXPECT_FALSE((*service)->project_id_for_path(folder("general")));

  sqlite::Connection db = open_sessions();
  EXPECT_EQ(project_of(db, "in-app"), app_id);
  EXPECT_EQ(project_of(db, "worktree-of-lib"), lib_id);
  EXPECT_EQ(project_of(db, "general"), std::nullopt);
  EXPECT_EQ(project_of(db, "already-tied"), "someone-else");
  auto marker = session_store::meta_get(db, kBackfillMarkerKey);
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, std::optional<std::string>(kBackfillMarkerDone));

  // Once the marker is stored, a later start leaves new untied sessions alone.
  add_session(db, "later", app, SessionKind::Project);
  // The first start tied "in-app" by this same folder, so only the stored marker can explain why
  // "later" stays untied.
  auto again = WorkspaceService::new_at(data_dir());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(project_of(db, "later"), std::nullopt);
}

TEST_F(SessionStoreLinkTest, WithoutADatabaseFileNothingIsCreated) {
  auto service = WorkspaceService::new_at(data_dir());
  ASSERT_TRUE(service) << service.error().display();
  EXPECT_FALSE(stdfs::exists(data_dir() / "kelvane.db"));
}

}  // namespace
}  // namespace kelvane::workspace
