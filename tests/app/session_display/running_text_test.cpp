/*
 * Checks the store that keeps the text of a running turn, so that it can be read back from the
 * database. append() collects deltas in memory and returns a snapshot when one is due, store()
 * writes that snapshot, and forget() and clear() drop the buffer and the row. Appending and
 * storing are separate steps, so a turn can end between them, and a snapshot taken before that
 * must not be written. Time comes from a manual clock, which lets the cases hit the limits to the
 * millisecond.
 */
#include "app/session_display/running_text.h"

#include <gtest/gtest.h>

#include <string>

#include "app/session_store/database.h"
#include "tests/app/session_store/store_fixture.h"

namespace kelvane::running_text {
namespace {

using namespace std::chrono_literals;

class RunningTextTest : public session_store::StoreTest {
 protected:
  // Reads through a connection of its own, so it sees what is in the database and not the buffer
  // of store_. A failed read fails the test and then also gives nullopt, the value for no row.
  std::optional<StoredRunningText> stored(std::string_view session_id) {
    sqlite::Connection db = open_store();
    auto row = load_running_text(db, session_id);
    EXPECT_TRUE(row) << row.error().message;
    return row ? *row : std::nullopt;
  }

  // clock_ stays declared before store_, which is built with it and follows its later advances.
  vintrel::ManualClock clock_;
  RunningTextStore store_{db_path(), clock_};
};

TEST_F(RunningTextTest, ASnapshotIsDueAfter1500CharactersOr2Seconds) {
  store_.begin("s", 1000);
  EXPECT_EQ(store_.append("s", std::string(1499, 'x')), std::nullopt);
  // Keeps the time below 2 seconds, so the snapshot that follows is due to the count alone: 1499 +
  // 1 = 1500.
  clock_.advance(999ms);
  auto at_1500 = store_.append("s", "y");
  ASSERT_TRUE(at_1500);
  EXPECT_EQ(at_1500->text, std::string(1499, 'x') + "y");
  EXPECT_EQ(at_1500->turn_started_at, 1000);

  // The marks were reset: a short delta waits for 2 whole seconds, then brings the whole text.
  EXPECT_EQ(store_.append("s", "z"), std::nullopt);
  clock_.advance(1999ms);
  EXPECT_EQ(store_.append("s", "1"), std::nullopt);
  // 1999 + 1 ms makes exactly 2 seconds, so the limit itself is already due.
  clock_.advance(1ms);
  auto after_2s = store_.append("s", "2");
  ASSERT_TRUE(after_2s);
  // A snapshot carries the whole text of the turn, including "z" and "1", whose own calls returned
  // nothing.
  EXPECT_EQ(after_2s->text, std::string(1499, 'x') + "yz12");
}

TEST_F(RunningTextTest, CharactersAreCountedNotBytes) {
  store_.begin("s", 1);
  std::string text;
  for (int i = 0; i < 749; ++i) text += "你好";  // 1498 characters, 4494 bytes
  // 1498 characters are not enough, and the next one makes 1499; only the one after that reaches
  // 1500. Counted in bytes, this first call would already be due.
  EXPECT_EQ(store_.append("s", text), std::nullopt);
  EXPECT_EQ(store_.append("s", "你"), std::nullopt);
  EXPECT_TRUE(store_.append("s", "好"));
}

TEST_F(RunningTextTest, NothingIsDueWithoutABufferOrForAnEmptyDelta) {
  clock_.advance(10s);
  // append() doesn't start a buffer: without begin() even 2000 characters after 10 seconds give
  // nothing.
  EXPECT_EQ(store_.append("never-begun", std::string(2000, 'x')), std::nullopt);
  store_.begin("s", 1);
  // The time limit has passed, so only the empty delta holds the snapshot back.
  clock_.advance(10s);
  EXPECT_EQ(store_.append("s", ""), std::nullopt);
  store_.forget("s");
  EXPECT_FALSE(store_.running("s"));
  EXPECT_EQ(store_.append("s", std::string(2000, 'x')), std::nullopt);
}

TEST_F(RunningTextTest, AStoredSnapshotReadsBackAndClearRemovesIt) {
  EXPECT_EQ(stored("s"), std::nullopt);
  store_.begin("s", 1700000000123);
  // The characters after the 1500 check that a two-byte letter, a line feed and a quote come back
  // from the database unchanged.
  auto snapshot = store_.append("s", std::string(1500, 'a') + "é\n\"");
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(store_.store("s", *snapshot));
  EXPECT_EQ(stored("s"), (StoredRunningText{1700000000123, std::string(1500, 'a') + "é\n\""}));
  {
    // The row is stamped with the wall time of the manual clock, not that of the system. The block
    // closes this connection before clear() runs.
    sqlite::Connection db = open_store();
    EXPECT_EQ(number(db, "SELECT updated_at FROM running_turn_text"),
              session_store::ms_since_epoch(clock_.wall_now()));
  }
  ASSERT_TRUE(store_.clear("s"));
  EXPECT_EQ(stored("s"), std::nullopt);
}

TEST_F(RunningTextTest, AStaleSnapshotIsNotWrittenAfterTheTurnEnded) {
  struct Case {
    std::string_view name;
    // A plain function pointer is enough because the lambdas capture nothing; they reach the store
    // through the parameter. ASSERT_TRUE inside one leaves only that lambda.
    void (*end)(RunningTextStore&);
  };
  const Case cases[] = {
      {"forgotten and cleared at turn end",
       [](RunningTextStore& s) {
         s.forget("s");
         ASSERT_TRUE(s.clear("s"));
       }},
      {"a new turn began",
       [](RunningTextStore& s) {
         s.begin("s", 2);
       }},
      {"a new turn began at the same time",
       [](RunningTextStore& s) {
         // The new turn has the same start time as the snapshot, so comparing start times can't
         // tell them apart; the store has to know the turn by something else.
         s.begin("s", 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.begin("s", 1);
    auto snapshot = store_.append("s", std::string(1500, 'a'));
    ASSERT_TRUE(snapshot);
    // The turn ends here, between taking the snapshot and writing it.
    c.end(store_);
    EXPECT_TRUE(store_.store("s", *snapshot));  // not a failure: there is nothing to keep
    EXPECT_EQ(stored("s"), std::nullopt);
    // Drops the buffer that the two cases with a new turn leave behind.
    store_.forget("s");
  }
}

TEST_F(RunningTextTest, StreamingWritesAtMostOncePer2SecondsOr1500Characters) {
  store_.begin("s", 5);
  int writes = 0;
  std::string sent;
  // 30 s of streaming: 20 characters every 50 ms, then a burst of 4000 characters at once.
  for (int step = 0; step < 600; ++step) {
    clock_.advance(50ms);
    // The letter changes with each step, so a lost or repeated delta shows in the comparison with
    // sent.
    const std::string delta(20, static_cast<char>('a' + step % 26));
    sent += delta;
    if (auto snapshot = store_.append("s", delta)) {
      ASSERT_TRUE(store_.store("s", *snapshot));
      ++writes;
      // Checked right after the write: the row already includes the delta that made the snapshot
      // due.
      EXPECT_EQ(stored("s")->text, sent);
    }
  }
  EXPECT_EQ(writes, 15);  // every 2 s: 400 characters per window stay below 1500
  // The clock stands still here, so only the count matters. The last write was at 30 s and reset
  // it: 1000 is too few, 2000 is due, and then the same again.
  for (int i = 0; i < 4; ++i) {
    const std::string delta(1000, 'q');
    sent += delta;
    if (auto snapshot = store_.append("s", delta)) {
      ASSERT_TRUE(store_.store("s", *snapshot));
      ++writes;
    }
  }
  EXPECT_EQ(writes, 15 + 2);  // at every second delta, once 1500 new characters have come
  EXPECT_EQ(stored("s")->text, sent);
}

TEST_F(RunningTextTest, AnUnopenableDatabaseIsAnError) {
  // The parent folder doesn't exist and the store doesn't create it. begin() and append() work in
  // memory and still succeed; the failure comes with store() and clear().
  RunningTextStore elsewhere(dir_.path() / "missing" / "kelvane.db", clock_);
  elsewhere.begin("s", 1);
  auto snapshot = elsewhere.append("s", std::string(1500, 'a'));
  ASSERT_TRUE(snapshot);
  auto written = elsewhere.store("s", *snapshot);
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().display().empty());
  EXPECT_FALSE(elsewhere.clear("s"));
}

TEST_F(RunningTextTest, TheApplicationStoreWritesTheHomeDatabase) {
  auto path = session_store::session_db_path();
  ASSERT_TRUE(path);
  // The path is derived from HOME, which has to point into the folder of this case before anything
  // is written.
  EXPECT_EQ(*path, dir_.path() / ".config" / "kelvane" / "kelvane.db");
  std::filesystem::create_directories(path->parent_path());
  // These free functions take no store, so the buffer lives on between the calls and beyond this
  // case. That is why the session has its own name and is forgotten at the end.
  begin_running_text("app-session", 9);
  auto snapshot = append_running_text("app-session", std::string(1500, 'b'));
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(store_running_text("app-session", *snapshot));
  {
    sqlite::Connection db = open_store(*path);
    EXPECT_EQ(load_running_text(db, "app-session")->value_or(StoredRunningText{}).text,
              std::string(1500, 'b'));
  }
  // Memory first, then the row: once the buffer is gone, a snapshot still on its way is no longer
  // written. In the opposite order it could put the row back after clear.
  forget_running_text("app-session");
  ASSERT_TRUE(clear_running_text("app-session"));
  sqlite::Connection db = open_store(*path);
  EXPECT_EQ(*load_running_text(db, "app-session"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::running_text
