// A process saving conversations is killed at random moments; what it leaves must be a sound
// database in which every session is one of the states that were saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "app/session_display/display_sidecar.h"
#include "app/session_store/body_decode.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "tests/app/sessions/save_crash_states.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace kelvane::sessions {
namespace {

constexpr int kKills = 200;
// The distribution below includes both ends, so a child lives between 0 and 40 ms. Over 200 kills
// the sleeps alone average about four seconds in total.
constexpr int kMaxLifeMicros = 40'000;

// All strings are built before the fork, so the child has only pointer arrays to fill before
// execve. The two home variables are its entire environment; nothing is inherited from the test
// run. A failed fork returns -1, which the caller checks.
pid_t start_child(const std::filesystem::path& db, const std::filesystem::path& home) {
  const std::string program = test_paths::kSaveCrashChild;
  const std::string db_arg = db.string();
  const std::string home_env = "HOME=" + home.string();
  const std::string engine_env = "VINTREL_HOME=" + home.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(db_arg.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>(engine_env.c_str()),
                    nullptr};
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  return pid;
}

std::string text_of(sqlite::Connection& db, sqlite::Sql sql) {
  auto select = db.prepare(sql);
  EXPECT_TRUE(select);
  auto row = select->step();
  EXPECT_TRUE(row && *row);
  if (!row || !*row) return "";
  auto text = select->text_at(0);
  return text ? *text : "";
}

void check_database(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return;  // killed before its first open
  auto opened = session_store::open(path);
  ASSERT_TRUE(opened) << opened.error().message;
  sqlite::Connection& db = *opened;
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");
  for (const char* id : crash::kSessions) {
    SCOPED_TRACE(id);
    auto row = session_store::get_row(db, id);
    ASSERT_TRUE(row);
    if (!*row) continue;  // killed before its first save
    const session_store::BodyDecode read = session_store::parse_stored_session(**row);
    ASSERT_TRUE(read.clean()) << *read.problem;
    // conversation(k) yields 2k messages, so 80 messages mean 40 turns. An odd count cannot pass:
    // 5 messages give 2 turns, and the 4 rebuilt messages differ from the 5 read.
    const std::size_t turns = read.session.messages.size() / 2;
    EXPECT_GE(turns, 1u);
    EXPECT_LE(turns, crash::kMaxTurns);
    EXPECT_EQ(read.session.messages, crash::conversation(turns));
    EXPECT_TRUE(session_display::read_sidecar(**row).clean());
    // Exactly one index row must go with a saved session: 0 would mean a save without its text, 2
    // a text that was added without replacing the old one.
    auto count = db.prepare("SELECT COUNT(*) FROM sessions_fts WHERE id = ?1");
    ASSERT_TRUE(count);
    ASSERT_TRUE(count->bind_text(1, id));
    auto step = count->step();
    ASSERT_TRUE(step && *step);
    auto rows = count->int_at(0);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 1);
  }
}

TEST(SaveCrash, EveryKillLeavesASoundDatabaseOfSavedStates) {
  testing::TempDir dir;
  const std::filesystem::path db = dir.path() / "kelvane.db";
  std::mt19937 random(47);
  std::uniform_int_distribution<int> life(0, kMaxLifeMicros);
  // One database serves every round, so each child after the first opens whatever the previous
  // kill left behind.
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(kill);
    const pid_t pid = start_child(db, dir.path());
    ASSERT_GT(pid, 0);
    // The moment of the kill is the test's variable: a random time into the child's life.
    std::this_thread::sleep_for(std::chrono::microseconds(life(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaping the child first ensures that it is gone, with its file locks, before the database is
    // opened here.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
    check_database(db);
    // A failed ASSERT in check_database returns only from that function, so the loop has to stop
    // itself.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kelvane::sessions
