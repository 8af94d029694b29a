/*
 * Checks the SQLite wrapper: opening, binding and reading typed values, error kinds, transactions
 * and locking. Each test works on a database file in a temporary folder of its own, and
 * connections opened by the same test share that file. Calls return a result that holds either a
 * value or an error, so a step is tested twice over: once for success and once, through the
 * dereference, for whether there is a row. Transactions are ended by commit or by leaving their
 * scope, which is why the blocks in those tests matter.
 */
#include "app/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/temp_dir.h"

namespace kelvane::sqlite {
namespace {

using kelvane::testing::TempDir;
using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the fatal ASSERT macros only work in functions that return void.
  Connection open_db() {
    auto db = Connection::open(dir_.path() / "test.db", kOpenReadWriteCreate);
    EXPECT_TRUE(db) << db.error().message;
    return std::move(db).value();
  }

  // Reads the first column of the first row, so it serves for any query that yields one integer,
  // such as the sum further down.
  static std::int64_t count(Connection& db, Sql sql) {
    auto select = db.prepare(sql);
    EXPECT_TRUE(select) << select.error().message;
    EXPECT_TRUE(*select->step());
    return *select->int_at(0);
  }

  TempDir dir_;
};

TEST_F(SqliteTest, OpeningInAMissingFolderFailsAsCantOpen) {
  // SQLite can create a missing file but not a missing folder.
  auto db = Connection::open(dir_.path() / "missing" / "x.db", kOpenReadWriteCreate);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, ErrorKind::CantOpen);
  EXPECT_FALSE(db.error().message.empty());
}

TEST_F(SqliteTest, OpeningAFileThatIsNotADatabaseFailsAsCorrupt) {
  // A page of "x" lacks the header that begins every SQLite database.
  dir_.write("junk.db", std::string(4096, 'x'));
  auto db = Connection::open(dir_.path() / "junk.db", kOpenReadWrite);
  ASSERT_TRUE(db);  // SQLite reads the header lazily
  auto read = db->execute("SELECT * FROM sqlite_master");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::Corrupt);
}

TEST_F(SqliteTest, BoundValuesComeBackWithTheirTypes) {
  Connection db = open_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, n TEXT, oi INTEGER)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(insert);
  // An embedded NUL, non-ASCII text and SQL syntax all come back as the bytes bound.
  const std::string text = std::string("a\0b", 3) + " 中文 '); DROP TABLE t; --";
  const std::byte blob[] = {std::byte{0}, std::byte{0xff}, std::byte{7}};
  // The smallest 64-bit value would not survive a detour through a narrower integer or a double's
  // rounding of its neighbours.
  ASSERT_TRUE(insert->bind_int(1, INT64_MIN));
  ASSERT_TRUE(insert->bind_text(2, text));
  ASSERT_TRUE(insert->bind_blob(3, blob));
  ASSERT_TRUE(insert->bind_text_or_null(4, std::nullopt));
  ASSERT_TRUE(insert->bind_int_or_null(5, 42));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db.changes(), 1);

  auto select = db.prepare("SELECT i, s, b, n, oi FROM t");
  ASSERT_TRUE(select);
  // Parameters are numbered from 1 when bound, but columns from 0 when read.
  ASSERT_TRUE(*select->step());
  EXPECT_EQ(*select->int_at(0), INT64_MIN);
  EXPECT_EQ(*select->text_at(1), text);
  EXPECT_EQ(select->blob_at(2)->size(), 3u);
  EXPECT_EQ((*select->blob_at(2))[1], std::byte{0xff});
  EXPECT_TRUE(select->is_null_at(3));
  // A NULL is a normal answer for the optional readers, whereas the plain ones report an error for
  // it.
  EXPECT_EQ(*select->optional_text_at(3), std::nullopt);
  EXPECT_EQ(*select->optional_int_at(4), 42);
  EXPECT_FALSE(*select->step());
}

TEST_F(SqliteTest, EmptyTextIsBoundAsTextNotNull) {
  Connection db = open_db();
  auto select = db.prepare("SELECT typeof(?1)");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->bind_text(1, ""));
  ASSERT_TRUE(*select->step());
  // SQLite keeps empty text and NULL apart, and typeof would answer "null" if the binding had lost
  // the difference.
  EXPECT_EQ(*select->text_at(0), "text");
}

TEST_F(SqliteTest, ReadingAColumnAsAnotherTypeFailsWithATypeError) {
  Connection db = open_db();
  auto select = db.prepare("SELECT 1 AS num, 'x' AS word, NULL AS absent");
  ASSERT_TRUE(select);
  ASSERT_TRUE(*select->step());
  struct Case {
    std::string_view name;
    bool failed;
  };
  // SQLite itself would convert silently, giving 0 for 'x' read as an integer. The wrapper must
  // refuse instead, and a NULL passes only through the optional readers, which still refuse a
  // wrong type.
  const Case cases[] = {
      {"integer as text", !select->text_at(0)},
      {"text as integer", !select->int_at(1)},
      {"null as text", !select->text_at(2)},
      {"null as integer", !select->int_at(2)},
      {"text as optional integer", !select->optional_int_at(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.failed);
  }
  auto error = select->int_at(1);
  EXPECT_EQ(error.error().kind, ErrorKind::Type);
  // The message names the column by its alias, so the caller can tell which one was misread.
  EXPECT_NE(error.error().message.find("word"), std::string::npos) << error.error().message;
}

TEST_F(SqliteTest, ConstraintViolationsHaveTheirKind) {
  Connection db = open_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES ('a')"));
  auto again = db.execute("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Constraint);
  EXPECT_NE(again.error().message.find("UNIQUE"), std::string::npos) << again.error().message;
}

TEST_F(SqliteTest, SyntaxErrorsCarrySqlitesMessage) {
  Connection db = open_db();
  // The error appears when the statement is prepared, before anything runs.
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Other);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);
}

TEST_F(SqliteTest, ATransactionRollsBackWhenDroppedAndKeepsWhatItCommits) {
  Connection db = open_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t (x INTEGER)"));
  {
    // No commit follows, so the end of this block rolls the insert back and the count below is 0.
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db.in_transaction());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    // The transaction is already over, so a second commit is an error and not a silent success.
    EXPECT_FALSE(tx->commit());  // only once
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteTest, ANestedTransactionIsASavepointOfTheOuterOne) {
  Connection db = open_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t (x INTEGER)"));
  auto outer = Transaction::begin(db);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  {
    // A transaction is already open on this connection and SQLite does not nest BEGIN, so this one
    // becomes a savepoint.
    auto inner = Transaction::begin_or_nest(db);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
  }  // dropped: only its own insert goes
  EXPECT_TRUE(db.in_transaction());
  {
    auto inner = Transaction::begin_or_nest(db);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(inner->commit());
  }
  EXPECT_TRUE(db.in_transaction());  // the outer transaction still decides
  ASSERT_TRUE(outer->commit());
  // 1 + 3 = 4: the row 2 went with its dropped savepoint. Had it stayed, the sum would be 6.
  EXPECT_EQ(count(db, "SELECT sum(x) FROM t"), 4);

  // The variable for the outer transaction still exists, but it has been committed, so the
  // connection is free for a new one.
  auto alone = Transaction::begin_or_nest(db);  // no outer one: a transaction of its own
  ASSERT_TRUE(alone);
  EXPECT_TRUE(db.in_transaction());
  ASSERT_TRUE(alone->commit());
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(SqliteTest, ASecondWriterFailsBusyAfterItsTimeOut) {
  Connection first = open_db();
  // WAL mode is stored in the database file, so the second connection uses it too.
  ASSERT_TRUE(first.execute("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(first.execute("CREATE TABLE t (x INTEGER)"));
  Connection second = open_db();
  // Bounds the wait for the lock, so the case fails over to Busy after about 50 milliseconds.
  ASSERT_TRUE(second.set_busy_timeout(50ms));
  // The default mode takes the write lock at once, without any insert. That is why the second
  // begin is already the call that fails.
  auto held = Transaction::begin(first);
  ASSERT_TRUE(held);
  auto blocked = Transaction::begin(second);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::Busy);
  EXPECT_EQ(count(second, "SELECT count(*) FROM t"), 0);  // readers are not blocked under WAL
}

}  // namespace
}  // namespace kelvane::sqlite
