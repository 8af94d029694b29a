// The start-up maintenance over a database written by an earlier version: one start brings it to
// level 3, the next one finds nothing to do.

#include "app/lib/gui/startup_maintenance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session_display/display_sidecar.h"
#include "app/session_store/database.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/session_service.h"
#include "engine/kernel/json.h"
#include "engine/kernel/message.h"
#include "tests/app/session_store/store_fixture.h"
#include "tests/support/log_capture.h"

namespace kelvane::gui {
namespace {

using vintrel::kernel::Message;

// The `sessions` table as an earlier version left it: no plan, project, anchor columns, and the
// retired archive column.
constexpr sqlite::Sql kLegacySchema = R"(
CREATE TABLE sessions (
  id TEXT PRIMARY KEY, kind TEXT NOT NULL, working_dir TEXT NOT NULL, name TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, pinned_at INTEGER,
  message_count INTEGER NOT NULL, model TEXT, permission TEXT NOT NULL, provider TEXT,
  reasoning_effort TEXT, body TEXT NOT NULL, display TEXT, group_dir TEXT, expert TEXT,
  archived_at INTEGER);
CREATE VIRTUAL TABLE sessions_fts USING fts5(id UNINDEXED, text, tokenize='trigram');
)";

class StartupMaintenanceTest : public session_store::StoreTest {
 protected:
  void legacy_row(sqlite::Connection& db, std::string_view id, std::string_view name,
                  std::string_view prompt, std::optional<std::int64_t> archived_at,
                  std::string_view provider, std::string_view display) {
    session_store::StoredSession session;
    session.id = std::string(id);
    session.name = std::string(name);
    session.working_dir = "/work/app";
    session.messages = {Message::user(std::string(prompt)), Message::assistant("好的", {})};
    auto insert =
        db.prepare("INSERT INTO sessions (id, kind, working_dir, name, created_at, updated_at, "
                   "message_count, permission, provider, body, display, archived_at) VALUES "
                   "(?1, 'project', '/work/app', ?2, 1, 1, 2, 'accept_edits', ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, id));
    ASSERT_TRUE(insert->bind_text(2, name));
    ASSERT_TRUE(insert->bind_text(3, provider));
    ASSERT_TRUE(insert->bind_text(4, session_store::to_body(session)));
    ASSERT_TRUE(insert->bind_text(5, display));
    ASSERT_TRUE(insert->bind_int_or_null(6, archived_at));
    ASSERT_TRUE(insert->run());
    // The old index text held tool output too; it is what the rebuild replaces.
    auto fts = db.prepare("INSERT INTO sessions_fts (id, text) VALUES (?1, ?2)");
    ASSERT_TRUE(fts);
    ASSERT_TRUE(fts->bind_text(1, id));
    ASSERT_TRUE(fts->bind_text(2, std::string(name) + " tool output only"));
    ASSERT_TRUE(fts->run());
  }

  static std::string streamed_sidecar() {
    session_display::DisplaySessionSidecar sidecar;
    sidecar.version = 1;
    sidecar.events = {{"agent-tool-call-streaming", vintrel::json::Json::object(), 1},
                      {"agent-tool-call-result", vintrel::json::Json::object(), 2}};
    return session_display::sidecar_to_text(sidecar);
  }

  // One start: the maintenance job and the sidecar job, as start-up runs them.
  std::string start() {
    ::testing::internal::CaptureStdout();
    startup_maintenance(service_);
    sidecar_purge(service_);
    return ::testing::internal::GetCapturedStdout();
  }

  sessions::SessionService service_{db_path()};
};

TEST_F(StartupMaintenanceTest, ALegacyDatabaseReachesLevelThreeInOneStart) {
  {
    sqlite::Connection db = raw(db_path());
    ASSERT_TRUE(db.execute(kLegacySchema));
    legacy_row(db, "current", "登录", "修复登录页面", std::nullopt, "local/llama",
               streamed_sidecar());
    legacy_row(db, "archived", "旧的", "归档的提问", 5, "glm", "{}");
  }
  testing::LogCapture logs;
  const std::string out = start();
  EXPECT_EQ(out, "[fts-migrate] 已按新口径（仅对话内容）重建 2 个会话的搜索索引\n"
                 "[archive-purge] 归档功能已移除，清理 1 条存量已归档会话\n");
  EXPECT_EQ(logs.count("[fts-maintenance] noop(segments="), 1u);
  EXPECT_EQ(logs.count("[sidecar-purge] 存量 streaming 清理完成：1 会话 / 1 事件"), 1u);

  sqlite::Connection db = open_store();
  EXPECT_EQ(*session_store::user_version(db), 3);
  EXPECT_EQ(texts(db, "SELECT id FROM sessions"), std::vector<std::string>{"current"});
  EXPECT_EQ(texts(db, "SELECT id FROM sessions_fts"), std::vector<std::string>{"current"});
  EXPECT_EQ(texts(db, "SELECT provider FROM sessions"), std::vector<std::string>{"NULL"});
  auto hits = service_.search("修复登录", 10, std::nullopt);
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->size(), 1u);
  auto stale = service_.search("tool output", 10, std::nullopt);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->empty());
  const std::vector<std::string> display = texts(db, "SELECT display FROM sessions");
  ASSERT_EQ(display.size(), 1u);
  EXPECT_EQ(display[0].find("agent-tool-call-streaming"), std::string::npos);
  EXPECT_NE(display[0].find("agent-tool-call-result"), std::string::npos);

  testing::LogCapture second;
  EXPECT_EQ(start(), "");
  EXPECT_EQ(second.count("[fts-migrate]"), 0u);
  EXPECT_EQ(second.count("[archive-purge]"), 0u);
  EXPECT_EQ(second.count("[sidecar-purge]"), 0u);
  EXPECT_EQ(*session_store::user_version(db), 3);
}

TEST_F(StartupMaintenanceTest, AFailedRebuildIsTriedAgainAtTheNextStart) {
  {
    sqlite::Connection db = raw(db_path());
    ASSERT_TRUE(db.execute(kLegacySchema));
    legacy_row(db, "current", "登录", "修复登录页面", std::nullopt, "glm", "{}");
  }
  sqlite::Connection db = open_store();
  ASSERT_TRUE(db.execute("ALTER TABLE sessions DROP COLUMN archived_at"));
  // The index table is gone: every write of the rebuild fails.
  ASSERT_TRUE(db.execute("ALTER TABLE sessions_fts RENAME TO sessions_fts_away"));
  testing::LogCapture logs;
  EXPECT_EQ(start(), "[archive-purge] 归档功能已移除，清理 0 条存量已归档会话\n");
  EXPECT_EQ(logs.count("[fts-migrate] 重建索引失败（搜索仍可用，只是口径还是旧的）："), 1u);
  EXPECT_EQ(*session_store::user_version(db), 0);

  ASSERT_TRUE(db.execute("ALTER TABLE sessions_fts_away RENAME TO sessions_fts"));
  EXPECT_EQ(start(), "[fts-migrate] 已按新口径（仅对话内容）重建 1 个会话的搜索索引\n"
                     "[archive-purge] 归档功能已移除，清理 0 条存量已归档会话\n");
  EXPECT_EQ(*session_store::user_version(db), 3);
}

}  // namespace
}  // namespace kelvane::gui
