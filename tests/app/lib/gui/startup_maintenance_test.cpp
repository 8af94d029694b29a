// The start-up maintenance over a database written by an earlier version: one start brings it to
// level 3, the next one finds nothing to do.

#include "app/lib/gui/startup_maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_home/app_home.h"

#include "app/session_display/display_sidecar.h"
#include "app/session_store/database.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/json.h"
#include "engine/kernel/message.h"
#include "tests/app/session_store/store_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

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

// Seeds a database in the legacy layout, runs the start-up jobs on it and lets a test compare
// standard output, log lines and table contents. The service and the test's own connections open
// the same file, so a test sees what the jobs wrote.
class StartupMaintenanceTest : public session_store::StoreTest {
 protected:
  // Writes one session and its search entry under the same id. An archived_at of nullopt is stored
  // as NULL, which marks a session that was not archived.
  void legacy_row(sqlite::Connection& db, std::string_view id, std::string_view name,
                  std::string_view prompt, std::optional<std::int64_t> archived_at,
                  std::string_view provider, std::string_view display) {
    // The body is produced by the store's own serialiser, so the rebuild can read the messages
    // back from it. The two messages agree with the message_count of 2 written in the statement
    // below.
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
    // The words "tool output only" appear nowhere in the session itself, so a later search for
    // them shows whether the old index text is still there.
    ASSERT_TRUE(fts->bind_text(2, std::string(name) + " tool output only"));
    ASSERT_TRUE(fts->run());
  }

  // One event of each kind, so a purge that removes too little and one that removes too much both
  // show up.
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
    // Both jobs run inside the capture, so the returned text is everything one start prints; log
    // lines are checked separately through LogCapture.
    startup_maintenance(service_);
    sidecar_purge(service_);
    return ::testing::internal::GetCapturedStdout();
  }

  // Made with the fixture, before a test body creates the legacy tables in the file.
  sessions::SessionService service_{db_path()};
};

TEST_F(StartupMaintenanceTest, ALegacyDatabaseReachesLevelThreeInOneStart) {
  {
    // The inner block closes this connection before the jobs start.
    sqlite::Connection db = raw(db_path());
    ASSERT_TRUE(db.execute(kLegacySchema));
    // This row is the one that must survive. Its provider and its streamed event are both things
    // the start is expected to clean.
    legacy_row(db, "current", "登录", "修复登录页面", std::nullopt, "local/llama",
               streamed_sidecar());
    // Any archived_at value marks the row as archived; 5 is just a time that is not NULL.
    legacy_row(db, "archived", "旧的", "归档的提问", 5, "glm", "{}");
  }
  testing::LogCapture logs;
  const std::string out = start();
  // The rebuild counts 2 sessions because it runs while the archived one is still stored; the
  // purge then removes that 1. Swapping the two steps would change the first number.
  EXPECT_EQ(out, "[fts-migrate] 已按新口径（仅对话内容）重建 2 个会话的搜索索引\n"
                 "[archive-purge] 归档功能已移除，清理 1 条存量已归档会话\n");
  // Only the start of the line is matched, since the segment count depends on how the index was
  // written.
  EXPECT_EQ(logs.count("[fts-maintenance] noop(segments="), 1u);
  // One session and one event: the archived row is gone by now, and in the current row just the
  // streaming event counts.
  EXPECT_EQ(logs.count("[sidecar-purge] 存量 streaming 清理完成：1 会话 / 1 事件"), 1u);

  sqlite::Connection db = open_store();
  EXPECT_EQ(*session_store::user_version(db), 3);
  EXPECT_EQ(texts(db, "SELECT id FROM sessions"), std::vector<std::string>{"current"});
  // The purge has to clear the search entry along with the session, or searches could name a
  // session that no longer exists.
  EXPECT_EQ(texts(db, "SELECT id FROM sessions_fts"), std::vector<std::string>{"current"});
  EXPECT_EQ(texts(db, "SELECT provider FROM sessions"), std::vector<std::string>{"NULL"});
  // These words come from the user's message, not from the name "登录", so a hit proves that the
  // conversation was indexed. The trigram tokenizer needs at least three characters to match; this
  // query has four.
  auto hits = service_.search("修复登录", 10, std::nullopt);
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->size(), 1u);
  // Finding nothing is the proof here: the phrase existed only in the seeded index text, which the
  // rebuild replaced.
  auto stale = service_.search("tool output", 10, std::nullopt);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->empty());
  const std::vector<std::string> display = texts(db, "SELECT display FROM sessions");
  ASSERT_EQ(display.size(), 1u);
  EXPECT_EQ(display[0].find("agent-tool-call-streaming"), std::string::npos);
  EXPECT_NE(display[0].find("agent-tool-call-result"), std::string::npos);

  // The second start must neither print nor log any of the three jobs' lines, so its log lines are
  // counted apart from the first start's.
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
  // This connection stays open through both starts, for breaking and repairing the index and for
  // reading the level in between.
  sqlite::Connection db = open_store();
  // Without the column there is nothing archived to find, so the purge reports 0 sessions and the
  // test can concentrate on the rebuild.
  ASSERT_TRUE(db.execute("ALTER TABLE sessions DROP COLUMN archived_at"));
  // The index table is gone: every write of the rebuild fails.
  ASSERT_TRUE(db.execute("ALTER TABLE sessions_fts RENAME TO sessions_fts_away"));
  testing::LogCapture logs;
  // The failed rebuild is reported in the log only, and it does not keep the purge from running.
  EXPECT_EQ(start(), "[archive-purge] 归档功能已移除，清理 0 条存量已归档会话\n");
  EXPECT_EQ(logs.count("[fts-migrate] 重建索引失败（搜索仍可用，只是口径还是旧的）："), 1u);
  // The level stays at 0 even though the purge succeeded. Advancing it past the failed rebuild
  // would keep the next start from trying again.
  EXPECT_EQ(*session_store::user_version(db), 0);

  ASSERT_TRUE(db.execute("ALTER TABLE sessions_fts_away RENAME TO sessions_fts"));
  // As the level was still 0, both steps run: the rebuild now covers the 1 session, and the purge
  // prints its line with 0 a second time.
  EXPECT_EQ(start(), "[fts-migrate] 已按新口径（仅对话内容）重建 1 个会话的搜索索引\n"
                     "[archive-purge] 归档功能已移除，清理 0 条存量已归档会话\n");
  EXPECT_EQ(*session_store::user_version(db), 3);
}

// Creates a file, with its folders if needed, and sets its times to the given moment.
void write_at(const std::filesystem::path& path, std::chrono::system_clock::time_point at) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement. That matters because a
  // later write would replace the time set below with the current one.
  std::ofstream(path) << R"({"api_key":"sk-left-behind"})";
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // Splits the count into whole seconds and the rest: 1,500,000,000 ns becomes 1 s and 500,000,000
  // ns. This holds for times from 1970 on; an earlier one would give a negative rest, which a
  // timespec does not allow.
  const timespec when{ns / 1'000'000'000, ns % 1'000'000'000};
  // The first entry is the access time, the second the modification time; both get the same value.
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The host writes into the data directory, its logs, the engine home and the display backups;
// the engine home is the data directory unless VINTREL_HOME names another one.
TEST_F(StartupMaintenanceTest, TheFoldersOfOwnWritesFollowTheEngineHome) {
  const std::filesystem::path data = app_home::app_data_dir();
  // The shared directory is listed once, which gives three entries. With a separate engine home
  // there are four: the backups move with the engine, while the logs stay under the data
  // directory.
  EXPECT_EQ(own_write_dirs(),
            (std::vector<std::filesystem::path>{data, data / "logs", data / "display-backups"}));
  const std::filesystem::path engine = dir_.path() / "engine";
  const testing::ScopedEnv vintrel_home("VINTREL_HOME", engine.string());
  EXPECT_EQ(own_write_dirs(), (std::vector<std::filesystem::path>{data, data / "logs", engine,
                                                                  engine / "display-backups"}));
}

// A forked child's start lies between the moments before and after the fork, to the system's
// tick (rounded down, never later).
TEST_F(StartupMaintenanceTest, TheProcessStartIsWhenTheProcessBegan) {
  // Parent and child have separate memory after the fork, so the child sends its result through a
  // pipe, which must exist before the fork to be shared.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto before = std::chrono::system_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither returns into the test runner nor runs the exit
  // handlers it inherited.
  if (child == 0) {
    const auto started = process_start_time();
    // A missing start time is sent as 0, which is the year 1970 and fails the lower bound below.
    const std::int64_t ns =
        started ? std::chrono::duration_cast<std::chrono::nanoseconds>(started->time_since_epoch())
                      .count()
                : 0;
    ::_exit(::write(pipe_fds[1], &ns, sizeof ns) == sizeof ns ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its write end, so a child that ends without writing makes read() return
  // 0 instead of leaving the test waiting.
  std::int64_t ns = 0;
  ASSERT_EQ(::read(pipe_fds[0], &ns, sizeof ns), static_cast<ssize_t>(sizeof ns));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  const auto after = std::chrono::system_clock::now();
  const std::chrono::system_clock::time_point started{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns))};
  // The upper bound is exact because rounding down cannot move the start later. The lower one
  // needs slack: a start rounded to its tick may lie a little before the moment taken ahead of the
  // fork.
  EXPECT_LE(started, after);
  // A tick is 10 ms at the usual 100 per second; the bound allows a coarser one.
  EXPECT_GE(started, before - std::chrono::milliseconds(100));
}

// What replacements interrupted by an earlier run left beside the host's files goes at the next
// start, in each of its folders; a file written since the start, or just before it, stays.
TEST_F(StartupMaintenanceTest, TemporaryFilesOfAnEarlierRunAreRemovedAtTheStart) {
  const std::optional<std::chrono::system_clock::time_point> started = process_start_time();
  ASSERT_TRUE(started);
  ASSERT_LE(*started, std::chrono::system_clock::now());
  const std::vector<std::filesystem::path> dirs = own_write_dirs();
  // Later lines use dirs[0] as the data directory.
  ASSERT_EQ(dirs.size(), 3u);
  // An hour is far enough back that the files clearly belong to a run before this process.
  const auto earlier_run = *started - std::chrono::hours(1);
  for (const std::filesystem::path& dir : dirs) {
    // Two old files per folder, so that the reported number is a count, 2, and not merely a sign
    // that something was removed.
    write_at(dir / ".vintrel-tmp-Ab12Cd", earlier_run);
    write_at(dir / ".vintrel-tmp-Ab12Ce", earlier_run);
    write_at(dir / ".vintrel-tmp-Since0", *started + std::chrono::milliseconds(1));
    // Half a second before the start still counts as too close to remove, so the limit lies
    // somewhere between that and an hour.
    write_at(dir / ".vintrel-tmp-Close0", *started - std::chrono::milliseconds(500));
  }
  const std::filesystem::path providers = dirs[0] / "providers.json";
  // As old as the removed files but without the temporary name, so age alone must not be enough
  // for removal.
  write_at(providers, earlier_run);

  testing::LogCapture logs;
  remove_interrupted_writes(dirs, *started);
  for (const std::filesystem::path& dir : dirs) {
    SCOPED_TRACE(dir.string());
    EXPECT_FALSE(std::filesystem::exists(dir / ".vintrel-tmp-Ab12Cd"));
    EXPECT_FALSE(std::filesystem::exists(dir / ".vintrel-tmp-Ab12Ce"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".vintrel-tmp-Since0"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".vintrel-tmp-Close0"));
  }
  EXPECT_TRUE(std::filesystem::exists(providers));
  std::vector<std::string> lines;
  // One line per folder, in the order of the list. The whole log is compared, so an extra line
  // would fail as well.
  for (const std::filesystem::path& dir : dirs) {
    lines.push_back("[temp-sweep] 已清理中断写入留下的临时文件 2 个：" + dir.string());
  }
  EXPECT_EQ(logs.lines(), lines);

  testing::LogCapture again;
  // The recent temporary files are still there, but with nothing old enough to remove no line is
  // written.
  remove_interrupted_writes(dirs, *started);
  EXPECT_EQ(again.count("[temp-sweep]"), 0u);
}

}  // namespace
}  // namespace kelvane::gui
