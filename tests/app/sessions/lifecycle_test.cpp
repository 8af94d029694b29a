/*
 * Exercises SessionService through create, rename, capability anchoring, anchor refresh and
 * delete, checking each result against the rows, bodies and search text left in a database on
 * disk. Two services work on that same store: service_ from the fixture, and wired_, which takes
 * its capabilities and its cleanup from the recording doubles below. A test fills the doubles or
 * seeds rows first, calls one service, then reads the store back through fixture helpers such as
 * stored and indexed. Refused calls are checked for their message and, in several tests, for
 * having changed nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app/kernel_host/plugins/capability_anchor.h"
#include "app/persona/persona.h"
#include "app/session_store/body_decode.h"
#include "app/sessions/lifecycle.h"
#include "app/sessions/session_cleanup.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/json.h"
#include "tests/app/sessions/service_fixture.h"
#include "tests/support/log_capture.h"

namespace kelvane::sessions {
namespace {

using vintrel::json::Json;
using vintrel::kernel::Message;

// Capabilities as an installed plugin would resolve them: a fixed table of ids.
class TableCapabilities final : public plugins::CapabilityAnchors {
 public:
  // Tests add entries after wired_ has been built; they are still seen because wired_ was given a
  // pointer to this object. The transparent std::less<> lets find take a string_view without
  // building a string.
  std::map<std::string, plugins::ResolvedAnchor, std::less<>> table;

  vintrel::Result<plugins::ResolvedAnchor, plugins::AnchorResolveError>
  resolve_for_create(std::string_view id) const override {
    const auto found = table.find(id);
    if (found == table.end()) {
      // Code and text reach the caller joined as "[capability_disabled] 已停用", which the anchored
      // creation test compares in full.
      return vintrel::Err(plugins::AnchorResolveError{"capability_disabled", "已停用"});
    }
    return found->second;
  }
  std::optional<plugins::RuntimeAnchor> resolve_for_runtime(std::string_view id) const override {
    const auto found = table.find(id);
    if (found == table.end()) return std::nullopt;
    // The name is the same for whichever id is found, and it ends up in the persona text: the
    // anchor change test expects a persona built with exactly this name.
    return plugins::RuntimeAnchor{"设计助手", std::nullopt, std::nullopt};
  }
};

// Records what a deletion asked to remove outside the database.
class RecordingCleanup final : public SessionCleanup {
 public:
  // Mutable because the overrides that append to it are const. Tests compare the whole vector, so
  // the order of the calls counts as much as their arguments; it has to be cleared between
  // deletions that are checked separately.
  mutable std::vector<std::string> calls;

  vintrel::Result<void, AppError> delete_session_snapshots(std::string_view dir,
                                                           std::string_view id) const override {
    calls.push_back("snapshots " + std::string(dir) + " " + std::string(id));
    return {};
  }
  void run_environment_cleanup(std::string_view env, std::string_view project,
                               std::string_view worktree) const override {
    calls.push_back("environment " + std::string(env) + " " + std::string(project) + " " +
                    std::string(worktree));
  }
  vintrel::Result<void, AppError> remove_worktree(std::string_view project,
                                                  std::string_view worktree) const override {
    calls.push_back("worktree " + std::string(project) + " " + std::string(worktree));
    return {};
  }
};

// Builds the expected system message with the production persona function and no experts, so a
// test can compare a stored message with it without spelling the text out.
std::string persona_for(std::string_view model, bool project,
                        std::optional<persona::AnchoredCapability> capability = std::nullopt) {
  const NoExperts plugins;
  return persona::session_persona_with_capability(model, project, std::nullopt, capability,
                                                  plugins);
}

// A body whose second message does not read: the first still does, so the decoding is not clean.
std::string damaged_body(std::string_view id, std::string_view name) {
  session_store::StoredSession session;
  session.id = std::string(id);
  session.name = std::string(name);
  session.working_dir = "/work/app";
  session.messages = {Message::user("仍在记录里的话")};
  Json body = session_store::to_json(session);
  // A bare number is put among message objects after serialising, since StoredSession itself has
  // no way to hold such an entry.
  body["messages"].push_back(42);
  return vintrel::json::dump(body);
}

// Member order matters: wired_ keeps pointers to the two doubles, so they are declared before it,
// which builds them first and destroys them last.
class LifecycleTest : public ServiceTest {
 protected:
  TableCapabilities capabilities_;
  RecordingCleanup cleanup_;
  SessionService wired_{db_path(), clock_, {&capabilities_, nullptr, &cleanup_}};
};

TEST_F(LifecycleTest, CreatesProjectSessionsForResolvedDirectoriesOnly) {
  const std::filesystem::path real = dir_.path() / "real";
  std::filesystem::create_directories(real);
  // One folder is reached by two spellings, the link and the real path. Both sessions must store
  // the canonical path, so a session created through the link does not keep the link's name.
  std::filesystem::create_directory_symlink(real, dir_.path() / "link");
  const std::filesystem::path file = dir_.write("file.txt", "x");

  auto first =
      service_.create((dir_.path() / "link").string(), "glm-5", PermissionMode::Manual, "proj");
  ASSERT_TRUE(first) << first.error().display();
  auto second = service_.create(real.string(), std::nullopt, PermissionMode::Plan, std::nullopt);
  ASSERT_TRUE(second) << second.error().display();

  // Matches a version 4 UUID in lower case: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const SessionMeta* meta : {&*first, &*second}) {
    EXPECT_TRUE(std::regex_match(meta->id, uuid)) << meta->id;
    EXPECT_EQ(meta->name, kNewSessionName);
    EXPECT_EQ(meta->working_dir, std::filesystem::canonical(real).string());
    EXPECT_EQ(meta->kind, SessionKind::Project);
    EXPECT_EQ(meta->created_at, static_cast<std::uint64_t>(kFixtureNowMs));
  }
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->model, "glm-5");
  EXPECT_EQ(first->project_id, "proj");
  EXPECT_EQ(first->permission_mode, PermissionMode::Manual);

  auto read = service_.read_stored_session(first->id);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->clean());
  EXPECT_EQ(read->session.working_dir, first->working_dir);
  EXPECT_TRUE(read->session.messages.empty());

  struct Case {
    std::string_view name;
    std::string folder;
  };
  // A file, a missing path and an empty string are refused with the same message; a folder that
  // does not exist is not created on the caller's behalf.
  const Case refused[] = {
      {"regular file", file.string()}, {"missing", (dir_.path() / "nope").string()}, {"empty", ""}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto created = service_.create(c.folder, std::nullopt, PermissionMode::Auto, std::nullopt);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().display(), kInvalidWorkspaceFolder);
  }
  // Still the two sessions from above, so the refused calls left no row behind.
  EXPECT_EQ(service_.list_by_kind(SessionKind::Project)->size(), 2u);
}

TEST_F(LifecycleTest, GeneralSessionsGetTheirDatedTaskFolder) {
  // The test does not create this folder, it just names it in the preferences; making the
  // directories is left to the service.
  const std::filesystem::path base = dir_.path() / "general";
  (void)dir_.write(".config/kelvane/ui_preferences.json",
                   R"({"general_workspace_root": ")" + base.string() + R"("})");

  // The folder name comes from the prompt: 贪吃蛇游戏 gives the pinyin initials t, c, s, y, x, and the
  // leading 帮我做一个 adds nothing. The result is base/date/tcsyx, which is why the base is two
  // parents up. The date is checked by its shape alone.
  auto task = service_.create_general("帮我做一个贪吃蛇游戏", PermissionMode::AcceptEdits, "glm-5");
  ASSERT_TRUE(task) << task.error().display();
  const std::filesystem::path folder(task->working_dir);
  EXPECT_EQ(task->kind, SessionKind::General);
  EXPECT_EQ(folder.filename(), "tcsyx");
  EXPECT_EQ(folder.parent_path().parent_path(), base);
  EXPECT_TRUE(std::regex_match(folder.parent_path().filename().string(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // With no prompt there is nothing to name a folder after, so the session works in the base
  // itself, without a dated level.
  auto chat = service_.create_general(std::nullopt, PermissionMode::AcceptEdits, std::nullopt);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->working_dir, base.string());
  EXPECT_EQ(chat->project_id, std::nullopt);
}

TEST_F(LifecycleTest, AnchoredCreationResolvesFirstAndWritesNothingWhenItCannot) {
  const std::filesystem::path base = dir_.path() / "general";
  (void)dir_.write(".config/kelvane/ui_preferences.json",
                   R"({"general_workspace_root": ")" + base.string() + R"("})");
  // The fields are id, version and descriptor hash, in the order in which the checks on the
  // created session's meta read them back.
  capabilities_.table["design"] = {"design", "1.2.0", "h1"};

  // The installed capabilities (none in this home) know no such id.
  auto installed = service_.create_with_anchor(dir_.path().string(), std::nullopt,
                                               PermissionMode::Auto, std::nullopt, "design");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().display(), "[capability_not_found] 能力 id 格式不合法：design");

  // The prompt would normally lead to a dated task folder. Since the capability is resolved before
  // anything is written, a refusal leaves neither the base folder nor a row; creating the folder
  // first would break the check on base.
  auto disabled = wired_.create_general_with_anchor(std::nullopt, PermissionMode::Auto,
                                                    "帮我写一个网站", "other");
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().display(), "[capability_disabled] 已停用");
  EXPECT_FALSE(std::filesystem::exists(base));
  EXPECT_TRUE(service_.list_pinned()->empty());
  EXPECT_EQ(number_of_sessions(), 0);

  auto anchored = wired_.create_with_anchor(dir_.path().string(), std::nullopt,
                                            PermissionMode::Auto, std::nullopt, "design");
  ASSERT_TRUE(anchored) << anchored.error().display();
  // The caller gets the resolved anchor itself, while meta carries the same id, version and hash
  // as stored columns.
  EXPECT_EQ(anchored->anchor, capabilities_.table["design"]);
  EXPECT_EQ(anchored->meta.anchor_capability_id, "design");
  EXPECT_EQ(anchored->meta.anchor_plugin_version, "1.2.0");
  EXPECT_EQ(anchored->meta.anchor_descriptor_hash, "h1");

  auto general =
      wired_.create_general_with_anchor(std::nullopt, PermissionMode::Auto, std::nullopt, "design");
  ASSERT_TRUE(general) << general.error().display();
  EXPECT_EQ(general->meta.kind, SessionKind::General);
  EXPECT_EQ(general->meta.anchor_descriptor_hash, "h1");
}

TEST_F(LifecycleTest, RenameRewritesACleanBodyAndKeepsADamagedOneByteForByte) {
  seed({.id = "clean", .name = "旧名", .messages = {Message::user("修复构建")}});
  seed({.id = "damaged", .name = "旧名"});
  const std::string damaged = damaged_body("damaged", "旧名");
  put_raw_body("damaged", damaged);
  sqlite::Connection db = open_store();
  // Runs after put_raw_body, so stored returns the row with the damaged body and writes it back
  // unchanged. The search text gets a last line, 丢失的话, that the body does not contain: a rename
  // that rebuilt the text from the readable messages would lose it.
  ASSERT_TRUE(
      session_store::write_session(db, stored("damaged"), "旧名\n仍在记录里的话\n丢失的话"));

  // Moves the clock so that the new updated_at, 5 ms later, can be told from the time the fixture
  // started with.
  clock_.advance(std::chrono::milliseconds(5));
  // The folder argument has no influence: the session is found by its id even though the path
  // passed here is not its own.
  auto renamed = service_.rename("/ignored", "clean", "新名");
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(renamed->name, "新名");
  EXPECT_EQ(renamed->updated_at, static_cast<std::uint64_t>(kFixtureNowMs + 5));
  EXPECT_EQ(service_.read_stored_session("clean")->session.name, "新名");
  EXPECT_EQ(indexed("clean"), "新名\n修复构建");

  auto kept = service_.rename("", "damaged", "另一个名字");
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->name, "另一个名字");
  EXPECT_EQ(stored("damaged").body, damaged);
  // Just the first line, the name, is replaced. The remaining lines are carried over from the old
  // search text, including the one that can no longer be read from the body.
  EXPECT_EQ(indexed("damaged"), "另一个名字\n仍在记录里的话\n丢失的话");

  // An empty name is accepted and stored as it is.
  ASSERT_TRUE(service_.rename("", "clean", ""));
  EXPECT_EQ(stored("clean").name, "");

  auto missing = service_.rename("", "gone", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), kSessionNotFound);
}

TEST_F(LifecycleTest, AnchorChangesRefreshTheFirstPersonaAndWaitForAnActiveGoal) {
  capabilities_.table["design"] = {"design", "1", "h"};
  // Decides which message counts as the persona. The first mentions "You are Kelvane" in
  // mid-sentence and must stay; the second starts with it and is replaced; the last starts with it
  // too, but comes later and stays.
  const std::vector<Message> conversation = {
      Message::system("Project notes: You are Kelvane later"),
      Message::system("You are Kelvane, the old persona"),
      Message::user("hi"),
      Message::system("You are Kelvane, a second one"),
  };
  seed({.id = "s", .messages = conversation, .model = "glm-5"});
  // Has the same messages but no model. Setting its anchor succeeds, yet the conversation must
  // come back unchanged, old persona included.
  seed({.id = "no-model", .messages = conversation});
  seed({.id = "paused", .goal = session_store::goal_with_status(session_store::GoalStatus::Paused)});
  seed({.id = "active", .goal = session_store::goal_with_status(session_store::GoalStatus::Active)});

  auto set = wired_.set_capability_anchor("s", AnchorTriple{"design", "1", "h"});
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(set->anchor_capability_id, "design");
  std::vector<Message> messages = wired_.read_stored_session("s")->session.messages;
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].text, conversation[0].text);
  EXPECT_EQ(messages[1].text, persona_for("glm-5", true, persona::AnchoredCapability{"设计助手"}));
  EXPECT_EQ(messages[3].text, conversation[3].text);

  // Clearing empties the anchor columns and also rebuilds the persona, now without the capability,
  // so the text does not go on naming it.
  auto cleared = wired_.set_capability_anchor("s", std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->anchor_capability_id, std::nullopt);
  EXPECT_EQ(cleared->anchor_descriptor_hash, std::nullopt);
  EXPECT_EQ(wired_.read_stored_session("s")->session.messages[1].text, persona_for("glm-5", true));

  ASSERT_TRUE(wired_.set_capability_anchor("no-model", AnchorTriple{"design", "1", "h"}));
  EXPECT_EQ(wired_.read_stored_session("no-model")->session.messages, conversation);

  EXPECT_TRUE(wired_.set_capability_anchor("paused", AnchorTriple{"design", "1", "h"}));
  // The whole row is kept for comparison: a refusal during an active goal must not touch the
  // anchor, the body or the update time. A paused goal, just above, does not block the change.
  const session_store::SessionRow before = stored("active");
  auto refused = wired_.set_capability_anchor("active", AnchorTriple{"design", "1", "h"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kAnchorChangeDuringGoal);
  EXPECT_EQ(stored("active"), before);
}

TEST_F(LifecycleTest, RefreshRewritesOnlyADriftedTriple) {
  capabilities_.table["design"] = {"design", "2", "h2"};
  struct Case {
    std::string_view name;
    std::optional<AnchorTriple> stored;
    bool drifted;
  };
  // The table resolves design to version 2 and hash h2. A stored {1, h2} differs in version and
  // {2, h1} in hash, and either is enough to count as drift. Without an anchor, or with an id that
  // does not resolve, the call succeeds and reports false, keeping what is stored.
  const Case cases[] = {
      {"no anchor", std::nullopt, false},
      {"unresolvable capability", AnchorTriple{"gone", "1", "h"}, false},
      {"same version and hash", AnchorTriple{"design", "2", "h2"}, false},
      {"new version", AnchorTriple{"design", "1", "h2"}, true},
      {"new hash", AnchorTriple{"design", "2", "h1"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(n++);
    seed({.id = id});
    if (c.stored) {
      ASSERT_TRUE(service_.set_capability_anchor(id, c.stored));
    }
    // Taken after the anchor has been set, so that the comparison covers the refresh alone.
    const session_store::SessionRow before = stored(id);
    auto refreshed = wired_.refresh_anchor_triple_if_drifted(id);
    ASSERT_TRUE(refreshed) << refreshed.error().display();
    EXPECT_EQ(*refreshed, c.drifted);
    session_store::SessionRow after = stored(id);
    if (c.drifted) {
      EXPECT_EQ(after.anchor_plugin_version, "2");
      EXPECT_EQ(after.anchor_descriptor_hash, "h2");
      // Puts the two refreshed columns back to their old values, so that comparing whole rows
      // proves that no other column moved.
      after.anchor_plugin_version = before.anchor_plugin_version;
      after.anchor_descriptor_hash = before.anchor_descriptor_hash;
    }
    EXPECT_EQ(after, before);  // updated_at and the body untouched
  }

  // A version that was never stored counts as drifted.
  seed({.id = "half"});
  sqlite::Connection db = raw(db_path());
  // Written in plain SQL because set_capability_anchor takes a full triple and so cannot leave an
  // id without a version.
  ASSERT_TRUE(db.execute("UPDATE sessions SET anchor_capability_id = 'design' WHERE id = 'half'"));
  EXPECT_TRUE(*wired_.refresh_anchor_triple_if_drifted("half"));
  EXPECT_EQ(stored("half").anchor_plugin_version, "2");
}

TEST_F(LifecycleTest, DeleteRemovesRowsAndAsksForSnapshotsAndWorktreesAsConfigured) {
  seed({.id = "plain", .working_dir = "/work/app"});
  seed({.id = "tree", .working_dir = "/wt/1", .group_dir = "/work/app"});
  {
    sqlite::Connection db = open_store();
    // A dependent row, so that the count further down shows the deletion reaching this table as
    // well as sessions.
    ASSERT_TRUE(db.execute("INSERT INTO session_rewind_points (session_id, turn_id, prompt_number, "
                           "prompt_preview, created_at) VALUES ('plain', 1, 1, 'p', 1)"));
  }
  // The worktree's body names the environment it was set up with.
  session_store::StoredSession tree_body = service_.read_stored_session("tree")->session;
  // The environment id lives in the body and not in a column. Deletion has to read the body to
  // pass env-1 on to the cleanup, so the row is written back with this origin in it.
  tree_body.forked_from = session_store::ForkOrigin{"plain", 0, true, std::nullopt, "env-1"};
  {
    sqlite::Connection db = open_store();
    session_store::SessionRow row = stored("tree");
    row.body = session_store::to_body(tree_body);
    ASSERT_TRUE(session_store::write_session(db, row, "x"));
  }

  ASSERT_TRUE(wired_.delete_session("/ignored", "plain"));
  // The folder handed to the cleanup is the session's own /work/app, not the one passed to
  // delete_session. A session without a group folder is not a worktree, so nothing else is asked
  // for.
  EXPECT_EQ(cleanup_.calls, (std::vector<std::string>{"snapshots /work/app plain"}));
  EXPECT_EQ(number_of_sessions(), 1);
  EXPECT_EQ(indexed("plain"), "<none>");
  {
    sqlite::Connection db = open_store();
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM session_rewind_points"), 0);
  }

  // Automatic worktree deletion is off by default: the worktree stays.
  cleanup_.calls.clear();
  seed({.id = "tree2", .working_dir = "/wt/2", .group_dir = "/work/app"});
  ASSERT_TRUE(wired_.delete_session("", "tree2"));
  EXPECT_EQ(cleanup_.calls, (std::vector<std::string>{"snapshots /wt/2 tree2"}));

  cleanup_.calls.clear();
  (void)dir_.write(".config/kelvane/ui_preferences.json", R"({"worktree_auto_delete": true})");
  // The preference was written after wired_ was built and still applies, so it is not fixed at
  // construction.
  ASSERT_TRUE(wired_.delete_session("", "tree"));
  // The environment cleanup is asked for before the worktree is removed, while its folder can
  // still be there. The project argument is the group folder, /work/app, and the worktree argument
  // is the session's working folder, /wt/1.
  EXPECT_EQ(cleanup_.calls,
            (std::vector<std::string>{"snapshots /wt/1 tree", "environment env-1 /work/app /wt/1",
                                      "worktree /work/app /wt/1"}));
  EXPECT_EQ(number_of_sessions(), 0);

  // Deleting an unknown id succeeds, unlike renaming one, which reports that the session was not
  // found.
  ASSERT_TRUE(wired_.delete_session("", "never-existed"));
}

TEST_F(LifecycleTest, TheStandInCleanupSaysWhatItDidNotRemove) {
  seed({.id = "s"});
  kelvane::testing::LogCapture logs;
  // A failing snapshot cleanup does not fail the deletion: the row goes and the failure shows up
  // as one log line.
  ASSERT_TRUE(service_.delete_session("", "s"));
  EXPECT_EQ(number_of_sessions(), 0);
  EXPECT_EQ(
      logs.count("[sessions] 会话 s 删除时清理代码快照失败：" + std::string(kSnapshotsUnavailable)),
      1u);
}

// The application's service removes what a deleted session leaves outside the database: no
// stand-in says it did not.
TEST_F(LifecycleTest, TheApplicationsServiceCleansUpWhatADeletedSessionLeaves) {
  // Set before open_default, which then opens the store that the fixture seeds; the session count
  // at the end depends on both using the same database.
  kelvane::testing::ScopedEnv vintrel_home("VINTREL_HOME", dir_.path().string());
  seed({.id = "s"});
  auto service = SessionService::open_default();
  ASSERT_TRUE(service) << service.error().display();
  // Capturing starts after the service is open, so the check for an empty log covers the deletion
  // alone.
  kelvane::testing::LogCapture logs;
  ASSERT_TRUE(service->delete_session("", "s"));
  EXPECT_EQ(number_of_sessions(), 0);
  EXPECT_EQ(logs.count("[sessions] 会话 s 删除时清理代码快照失败：" + std::string(kSnapshotsUnavailable)), 0u);
  // front() is safe on an empty log because gtest evaluates the streamed message just when the
  // check fails.
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

}  // namespace
}  // namespace kelvane::sessions
