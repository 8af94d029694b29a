// The shell's command helpers on real folders, a real project registry and session store in the
// case's own HOME.
#include "app/lib/command_helpers/command_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_home/app_home.h"
#include "app/frontend_events/event_names.h"
#include "app/session_settings/session_settings.h"
#include "app/sessions/session_service.h"
#include "app/sessions/settings.h"
#include "app/sessions/worktrees.h"
#include "engine/toolkit/json.h"
#include "tests/support/fake_sorbel.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

namespace stdfs = std::filesystem;
using session_settings::PermissionMode;
using testing::ScopedEnv;
using testing::TempDir;
using vintrel::json::Json;

// Records what it was asked to open.
class RecordingTerminals final : public terminal::TerminalOpener {
 public:
  struct Created {
    std::string id;
    std::optional<std::string> working_dir;
    std::uint16_t cols;
    std::uint16_t rows;
  };
  vintrel::Result<void, std::string> create(std::string_view id,
                                            const std::optional<std::string>& working_dir,
                                            std::uint16_t cols, std::uint16_t rows) override {
    created.push_back({std::string(id), working_dir, cols, rows});
    return {};
  }
  std::vector<Created> created;
};

class CommandHelpersTest : public ::testing::Test {
 protected:
  CommandHelpersTest() {
    stdfs::create_directories(home_);
    stdfs::create_directories(project_ / "src");
    auto workspace = workspace::WorkspaceService::new_default();
    EXPECT_TRUE(workspace) << workspace.error().display();
    workspace_ = *workspace;
  }

  std::string project() const { return stdfs::canonical(project_).string(); }
  std::string opened_project_id() {
    auto opened = workspace_->open(project_.string());
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? opened->id : "";
  }
  void write_preferences(std::string_view json) {
    dir_.write("home/.config/kelvane/ui_preferences.json", json);
  }

  TempDir dir_;
  const stdfs::path home_ = dir_.path() / "home";
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv vintrel_home_{"VINTREL_HOME", std::nullopt};
  const stdfs::path project_ = dir_.path() / "work" / "parser";
  std::shared_ptr<workspace::WorkspaceService> workspace_;
  sessions::SessionService sessions_{app_home::app_data_dir() / "kelvane.db"};
};

TEST_F(CommandHelpersTest, ContainmentComparesResolvedPathsByComponents) {
  const std::string root = project();
  stdfs::create_directories(dir_.path() / "outside");
  stdfs::create_directory_symlink(project_ / "src", dir_.path() / "outside" / "link");
  struct Case {
    std::string_view name;
    std::string path;
    std::string root;
    bool inside;
  };
  const Case cases[] = {
      {"the root itself", root, root, true},
      {"a folder below it", root + "/src", root, true},
      {"a missing folder below it", root + "/src/new/deeper", root, true},
      {"repeated and trailing separators", root + "//src/", root, true},
      {"a dot component", root + "/./src", root, true},
      {"dot-dots out of the root", root + "/../../etc", root, false},
      {"dot-dots of a missing folder out of the root", root + "/nope/../../x", root, false},
      {"a sibling sharing the prefix", root + "er", root, false},
      {"/a/bc is not in /a/b", "/a/bc", "/a/b", false},
      {"/a/b/../c is not in /a/b", "/a/b/../c", "/a/b", false},
      {"a link into the root", (dir_.path() / "outside" / "link").string(), root, true},
      {"a trailing blank names another folder", "/home/dev/proj ", "/home/dev/proj", false},
      {"the root with a trailing blank", root + " ", root, false},
      {"the root with a leading blank", " " + root, root, false},
      {"below a root given with a trailing blank", root + "/src", root + " ", false},
      {"a blank path", "   ", root, false},
      {"a blank root", root, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_within_root(c.path, c.root), c.inside);
  }
}

TEST_F(CommandHelpersTest, WorktreeRootsAreTheKnownFoldersAndAnyKelvaneWorktreesFolder) {
  write_preferences(R"({"worktree_root": "  /srv/trees  "})");
  struct Case {
    std::string_view name;
    std::string dir;
    bool inside;
  };
  const Case cases[] = {
      {"the home's worktrees", (home_ / ".kelvane" / "worktrees" / "s1").string(), true},
      {"the data folder's worktrees", (app_home::worktrees_dir() / "s2").string(), true},
      {"the configured root, trimmed", "/srv/trees/feature", true},
      {"a .kelvane/worktrees folder anywhere, missing", "/opt/x/.kelvane/worktrees/feature-x",
       true},
      {"such a worktrees folder itself", "/opt/x/.kelvane/worktrees", true},
      {"a worktrees folder with a trailing blank is another", "/opt/x/.kelvane/worktrees ", false},
      {"worktrees-old does not count", "/opt/x/.kelvane/worktrees-old/a", false},
      {"dot-dots out of a worktrees folder", "/opt/x/.kelvane/worktrees/../../../etc", false},
      {"another folder", "/opt/x/src", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_within_worktree_roots(c.dir), c.inside);
  }
}

TEST_F(CommandHelpersTest, OnlyAnAbsoluteWorktreeRootPreferenceCounts) {
  struct Case {
    std::string_view preference;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {R"({"worktree_root": "trees/mine"})", std::nullopt},
      {R"({"worktree_root": "   "})", std::nullopt},
      {R"({"worktree_root": " /srv/trees "})", "/srv/trees"},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preference);
    write_preferences(c.preference);
    EXPECT_EQ(sessions::configured_worktree_root(), c.root);
  }
}

TEST_F(CommandHelpersTest, ATerminalOpensOnlyWhereTheUserWorks) {
  (void)opened_project_id();
  RecordingTerminals terminals;
  struct Case {
    std::string_view name;
    std::optional<std::string> dir;
    bool opens;
  };
  const Case cases[] = {
      {"no folder", std::nullopt, true},
      {"the empty folder", "", true},
      {"a folder of blanks", "   ", false},
      {"a subfolder of an opened project", project() + "/src", true},
      {"a worktree folder", "/opt/x/.kelvane/worktrees/feature-x", true},
      {"the temporary folder", "/tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    terminals.created.clear();
    auto opened = open_terminal_in_scope(*workspace_, terminals, "t1", c.dir, 80, 24);
    if (!c.opens) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), kTerminalOutOfScope);
      EXPECT_TRUE(terminals.created.empty());
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(terminals.created.size(), 1U);
    const bool has_dir = c.dir && !c.dir->empty();
    EXPECT_EQ(terminals.created[0].working_dir, has_dir ? c.dir : std::nullopt);
    EXPECT_EQ(terminals.created[0].cols, 80);
  }
}

TEST_F(CommandHelpersTest, AWriteActsOnlyInTheSessionsRootsOrWhereTheUserWorks) {
  const std::string project_id = opened_project_id();
  auto session =
      sessions_.create(project_.string(), std::nullopt, PermissionMode::AcceptEdits, project_id);
  ASSERT_TRUE(session) << session.error().display();
  struct Case {
    std::string_view name;
    std::optional<std::string> session_id;
    std::string dir;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {"no session, an opened project's folder", std::nullopt, project() + "/src", std::nullopt},
      {"a blank session id, the project", "  ", project(), std::nullopt},
      {"no session, outside every project", std::nullopt, "/tmp", kWriteDirOutOfScope},
      {"no session, a session worktree", std::nullopt, "/opt/x/.kelvane/worktrees/feature-x",
       std::nullopt},
      {"no session, beside the worktrees", std::nullopt, "/opt/x/.kelvane/elsewhere",
       kWriteDirOutOfScope},
      {"the session's project folder", session->id, project(), std::nullopt},
      {"the project folder with blanks around the id", " " + session->id + " ", project(),
       std::nullopt},
      {"one level below the project folder", session->id, project() + "/src", kWriteDirOutOfScope},
      {"dot-dots back to the root are the root", session->id, project() + "/src/..", std::nullopt},
      {"an unknown session", "nobody", project(), "会话不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = ensure_write_dir_in_session_scope(sessions_, *workspace_, c.session_id, c.dir);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.refusal);
    }
  }
}

TEST_F(CommandHelpersTest, GoalsStayOutOfPlanMode) {
  auto planning =
      sessions_.create(project_.string(), std::nullopt, PermissionMode::Plan, std::nullopt);
  ASSERT_TRUE(planning);
  auto refused = assert_not_plan_mode(sessions_, "", planning->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "计划模式下不能启动目标，请先点「开始执行」或切换权限档");
  ASSERT_TRUE(sessions_.update_settings(planning->id, {.permission = PermissionMode::Manual}));
  EXPECT_TRUE(assert_not_plan_mode(sessions_, "", planning->id));
  EXPECT_EQ(assert_not_plan_mode(sessions_, "", "nobody").error(), "会话不存在");
}

TEST_F(CommandHelpersTest, BrowseRootsSplitTheFoldersThatAreGone) {
  const stdfs::path gone = dir_.path() / "work" / "gone";
  stdfs::create_directories(gone);
  auto created =
      workspace_->create_project("two", {project_.string(), gone.string()}, project_.string());
  ASSERT_TRUE(created) << created.error().display();
  stdfs::remove(gone);
  auto roots = project_browse_roots(*workspace_, created->id);
  ASSERT_TRUE(roots) << roots.error();
  ASSERT_EQ(roots->roots.size(), 1U);
  EXPECT_EQ(roots->roots[0].path, stdfs::canonical(project_));
  EXPECT_EQ(roots->roots[0].folder_name, "parser");
  ASSERT_EQ(roots->unavailable.size(), 1U);
  EXPECT_EQ(to_json(roots->unavailable[0]),
            (Json{{"folder_id", created->folders[1].id}, {"folder_name", "gone"}}));

  EXPECT_EQ(project_browse_roots(*workspace_, "nope").error(), kProjectNotFound);
  ASSERT_TRUE(workspace_->remove_project(created->id));
  EXPECT_EQ(project_browse_roots(*workspace_, created->id).error(), kProjectNotFound);
}

TEST(SessionWindowLabelTest, EveryCharacterButAsciiLettersAndDigitsBecomesOneHyphen) {
  struct Case {
    std::string_view id;
    std::string_view label;
  };
  const Case cases[] = {
      {"6f1c-AB-09", "session-6f1c-AB-09"},
      {"a_b.c", "session-a-b-c"},
      {"会话", "session---"},
      {"", "session-"},
      {"x😀y", "session-x-y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(session_window_label(c.id), c.label);
  }
}

TEST(ContinuityProgressTest, EveryEventCarriesItsThreeTexts) {
  testing::RecordingEmitter windows;
  emit_continuity_progress(windows, "c1", "collecting", "");
  emit_continuity_progress(windows, "c1", "generating", "第一段");
  ASSERT_EQ(windows.events().size(), 2U);
  EXPECT_EQ(windows.events()[0].name, frontend_events::kSessionContinuityProgress);
  EXPECT_EQ(windows.events()[0].payload,
            (Json{{"candidateId", "c1"}, {"stage", "collecting"}, {"text", ""}}));
  EXPECT_EQ(windows.events()[1].payload["text"], "第一段");
}

TEST(RefreshedSignKeyTest, OnlyARefreshThatBroughtAKeyStoresOne) {
  using Kind = auth::RefreshOutcome::Kind;
  testing::FakeSorbelService store;
  testing::LogCapture logs;
  const sorbel::SorbelSignKey key{"c2lnbg==", "k1", "2026-12-18 10:00:00"};

  for (const auth::RefreshOutcome& nothing_to_store :
       {auth::RefreshOutcome{Kind::Refreshed}, auth::RefreshOutcome{Kind::Failed, key},
        auth::RefreshOutcome{Kind::LoggedOut}, auth::RefreshOutcome{Kind::NotLoggedIn}}) {
    persist_refreshed_sign_key(store, nothing_to_store);
  }
  EXPECT_EQ(store.key_saves, 0);
  EXPECT_TRUE(logs.lines().empty());

  persist_refreshed_sign_key(store, auth::RefreshOutcome{Kind::Refreshed, key});
  EXPECT_EQ(store.key_saves, 1);
  EXPECT_EQ(store.saved_key, key);

  store.key_store_failure = "disk full";
  persist_refreshed_sign_key(store, auth::RefreshOutcome{Kind::Refreshed, key});
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre("[auth] 刷新后写入 sign_key 失败：disk full"));
}

TEST(ProjectFoldersTest, RelocatedPathAndFolderUsage) {
  workspace::WorkspaceInfo project;
  project.path = "/w/app";
  project.folders.resize(2);
  project.folders[0].id = "f1";
  project.folders[0].path = "/w/app";
  project.folders[1].id = "f2";
  project.folders[1].path = "/w/lib";
  EXPECT_EQ(new_path_of(project, "f2"), "/w/lib");
  EXPECT_EQ(new_path_of(project, "moved-away"), "/w/app");

  auto idle = project_folder_usage(
      project.folders, [](std::string_view) -> vintrel::Result<std::uint64_t, errors::AppError> {
        return std::uint64_t{0};
      });
  ASSERT_TRUE(idle);
  ASSERT_EQ(idle->size(), 2U);
  EXPECT_EQ(to_json((*idle)[1]),
            (Json{{"folder_id", "f2"}, {"path", "/w/lib"}, {"session_count", 0}}));

  int counted = 0;
  auto failed = project_folder_usage(
      project.folders, [&](std::string_view) -> vintrel::Result<std::uint64_t, errors::AppError> {
        ++counted;
        return vintrel::Err(errors::AppError::msg("database is locked"));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "database is locked");
  EXPECT_EQ(counted, 1);
}

}  // namespace
}  // namespace kelvane::gui
