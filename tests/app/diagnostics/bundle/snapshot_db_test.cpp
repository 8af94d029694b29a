/*
 * Takes snapshots of small session databases on disk and checks what the copy lost, what it kept,
 * and that a failure leaves no file behind. The usual source comes from seeded_store, which goes
 * through the store's own open so that the schema is the real one; count_of then queries the copy
 * or the live file. Each database test works in a temporary folder of its own. The rewriting of
 * image data is also tested alone, on JSON text without a database.
 */
#include "app/diagnostics/bundle/snapshot_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/session_store/database.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace kelvane::diagnostics::snapshot_db {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

// A session database with the store's own schema, one trigger on the full-text table and one
// session whose conversation and display each carry an image.
stdfs::path seeded_store(const TempDir& dir, std::string_view image) {
  const stdfs::path db = dir.path() / "kelvane.db";
  auto opened = session_store::open(db);
  // The fatal ASSERT macros work only in functions that return void, so a helper that returns a
  // value records its failures with EXPECT.
  EXPECT_TRUE(opened.has_value());
  sqlite::Connection& conn = *opened;
  // The trigger has to exist before the row below is inserted; that insert fires it and so puts
  // the session's name into the full-text table.
  EXPECT_TRUE(conn.execute("CREATE TRIGGER sessions_fts_ai AFTER INSERT ON sessions BEGIN "
                           "INSERT INTO sessions_fts (id, text) VALUES (new.id, new.name); END;")
                  .has_value());
  auto insert = conn.prepare(
      "INSERT INTO sessions (id, kind, working_dir, name, created_at, updated_at, message_count, "
      "permission, body, display) VALUES ('s1', 'chat', '/w', 'first', 1, 2, 3, 'ask', ?1, ?2)");
  EXPECT_TRUE(insert.has_value());
  // The image text is pasted into the JSON unescaped, so callers must pass characters that need no
  // escaping, such as a run of one letter.
  const std::string body =
      R"({"messages":[{"images":[{"data":")" + std::string(image) + R"(","mime":"image/png"}]}]})";
  EXPECT_TRUE(insert->bind_text(1, body).has_value());
  // The display always carries 4 bytes of image data, which come on top of the caller's image in
  // the counters.
  EXPECT_TRUE(insert->bind_text(2, R"([{"images":[{"data":"abcd"}]}])").has_value());
  EXPECT_TRUE(insert->run().has_value());
  return db;
}

// Runs a query that yields one number and returns it. The file is opened read-only, so a check can
// neither change a database nor create a missing one.
std::int64_t count_of(const stdfs::path& db, sqlite::Sql query) {
  auto conn = sqlite::Connection::open(db, sqlite::kOpenReadOnly);
  EXPECT_TRUE(conn.has_value());
  auto select = conn->prepare(query);
  EXPECT_TRUE(select.has_value());
  EXPECT_TRUE(select->step().value_or(false));
  // A column that cannot be read gives -1, which no test expects, so it cannot pass for a count of
  // 0.
  return select->int_at(0).value_or(-1);
}

// The path to the data decides, not its name: a data member counts only in an object that is an
// element of an images array. The 7 in the first case shows that an element of another type is
// left as it is.
TEST(SnapshotDbTest, ImageDataIsReplacedOnlyInsideImagesArrays) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
    std::uint64_t stripped;
    // The length of the text that was replaced, as it stood in the JSON: 1000 letters count as
    // 1000, with no decoding.
    std::uint64_t bytes;
  };
  const std::string thousand(1000, 'A');
  // Case holds views, so the assembled text needs a named string that outlives the table.
  const std::string with_image = R"({"images":[{"data":")" + thousand + R"("},7]})";
  const Case cases[] = {
      {"a thousand bytes", with_image, R"({"images":[{"data":"<stripped 1000 bytes>"},7]})", 1,
       1000},
      {"data outside images and images that is no array are walked",
       R"({"data":"x","images":{"images":[{"data":"yy"}]}})",
       R"({"data":"x","images":{"images":[{"data":"<stripped 2 bytes>"}]}})", 1, 2},
      {"not JSON comes back as it was", "{not json", "{not json", 0, 0},
      {"written compactly when nothing changed", "{ \"a\" : 1 }", R"({"a":1})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so that no count carries over from the case before.
    DbRedaction counters;
    EXPECT_EQ(strip_images_in_json(c.input, counters), c.expected);
    EXPECT_EQ(counters.images_stripped, c.stripped);
    EXPECT_EQ(counters.images_bytes_stripped, c.bytes);
  }
}

TEST(SnapshotDbTest, TheCopyLosesIndexTriggersAndImagesAndTheLiveDatabaseKeepsThem) {
  TempDir dir;
  const stdfs::path live = seeded_store(dir, std::string(300, 'Q'));
  const stdfs::path copy = dir.path() / "out" / "copy.db";
  stdfs::create_directories(copy.parent_path());
  // The target already exists and is not even a database, so the snapshot has to replace it, not
  // open it.
  dir.write("out/copy.db", "an older copy");

  // The last argument is the size budget in bytes; 1 GiB is far more than this database needs, so
  // the sessions stay.
  auto done = snapshot_inner(live, copy, 1u << 30);
  ASSERT_TRUE(done.has_value()) << done.error();
  // One image in the body and one in the display: 300 + 4 = 304 bytes.
  EXPECT_EQ(done->images_stripped, 2u);
  EXPECT_EQ(done->images_bytes_stripped, 304u);
  EXPECT_TRUE(done->fts_dropped);
  EXPECT_FALSE(done->sessions_dropped_for_size);

  EXPECT_EQ(count_of(copy, "SELECT count(*) FROM sessions"), 1);
  // The pattern covers the full-text table, the helper tables SQLite keeps beside it under longer
  // names, and the trigger sessions_fts_ai.
  EXPECT_EQ(count_of(copy, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'sessions_fts%'"),
            0);
  // Four letters Q in a row can only come from the image, since the marker that replaces it holds
  // none.
  EXPECT_EQ(count_of(copy, "SELECT count(*) FROM sessions WHERE body LIKE '%QQQQ%'"), 0);
  EXPECT_EQ(count_of(live, "SELECT count(*) FROM sessions WHERE body LIKE '%QQQQ%'"), 1);
  EXPECT_EQ(count_of(live, "SELECT count(*) FROM sqlite_master WHERE name = 'sessions_fts_ai'"), 1);
}

// Every table of the copy loses its tokens: a plain one is scrubbed in place (two keys that turn
// into one marker keep one row), a full-text index of other text goes, and a table without row
// ids is emptied.
TEST(SnapshotDbTest, EveryTableOfTheCopyLosesItsTokens) {
  TempDir dir;
  const stdfs::path live = seeded_store(dir, "QQ");
  {
    // The block ends the life of this connection before the snapshot opens the file.
    auto conn = sqlite::Connection::open(live, sqlite::kOpenReadWrite);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(
        conn->execute("CREATE TABLE notes (k TEXT PRIMARY KEY, v TEXT, n INTEGER);"
                      "INSERT INTO notes VALUES ('CanaryKeyOne01AaBbCcDd', 'x', 1), "
                      "('CanaryKeyTwo02AaBbCcDd', 'token=CanaryShort03', 2), ('plain', 'words', 3);"
                      "CREATE VIRTUAL TABLE notes_fts USING fts5(t);"
                      "INSERT INTO notes_fts VALUES ('CanaryIndexed04AaBbCc');"
                      "CREATE TABLE pairs (a TEXT PRIMARY KEY, b TEXT) WITHOUT ROWID;"
                      "INSERT INTO pairs VALUES ('k', 'CanaryKeyless05AaBbCc');")
            .has_value());
  }
  const stdfs::path copy = dir.path() / "copy.db";
  ASSERT_TRUE(snapshot_inner(live, copy, 1u << 30).has_value());
  // The raw bytes are searched, not the rows, because SQLite can leave deleted text in unused
  // parts of a file where no query would find it.
  std::ifstream in(copy, std::ios::binary);
  // The extra parentheses around the first iterator keep the compiler from reading this line as a
  // function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::string_view canary : {"CanaryKeyOne01", "CanaryKeyTwo02", "CanaryShort03",
                                  "CanaryIndexed04", "CanaryKeyless05"}) {
    SCOPED_TRACE(canary);
    EXPECT_EQ(bytes.find(canary), std::string::npos);
  }
  EXPECT_EQ(count_of(copy, "SELECT count(*) FROM notes WHERE v = 'words' AND n = 3"), 1);
  // Both long keys have 22 characters and so turn into the same marker. As k is the primary key
  // only one of the two rows can stay, and with the plain one that makes 2 of the 3.
  EXPECT_EQ(count_of(copy, "SELECT count(*) FROM notes"), 2);
  EXPECT_EQ(count_of(copy, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'notes_fts%'"), 0);
  // A count of 0 also shows that the table itself is still there, as the query could not be
  // prepared without it.
  EXPECT_EQ(count_of(copy, "SELECT count(*) FROM pairs"), 0);
}

TEST(SnapshotDbTest, OverTheBudgetEverySessionGoesAndTheOtherTablesStay) {
  TempDir dir;
  const stdfs::path live = seeded_store(dir, "QQ");
  const stdfs::path copy = dir.path() / "copy.db";
  // A budget of one byte is smaller than any database with tables in it, so the size rule is bound
  // to apply.
  auto done = snapshot_inner(live, copy, 1);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(done->sessions_dropped_for_size);
  // The rows go but the table remains, otherwise this query would fail.
  EXPECT_EQ(count_of(copy, "SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(count_of(copy, "SELECT count(*) FROM sqlite_master WHERE name = 'store_meta'"), 1);
}

TEST(SnapshotDbTest, AFailedSnapshotLeavesNoCopyAndCreatesNoDatabase) {
  TempDir dir;
  const stdfs::path without_sessions = dir.path() / "other.db";
  {
    auto conn = sqlite::Connection::open(without_sessions, sqlite::kOpenReadWriteCreate);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute("CREATE TABLE notes (t TEXT);").has_value());
  }
  struct Case {
    std::string_view name;
    stdfs::path source;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"no sessions table", without_sessions, "no such table"},
      {"no database at all", dir.path() / "missing.db", "打开会话库失败："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path copy = dir.path() / "copy.db";
    auto done = snapshot_inner(c.source, copy, 1u << 30);
    ASSERT_FALSE(done.has_value());
    // Only the start is compared, because the rest of the message may hold details of the failure.
    EXPECT_TRUE(done.error().starts_with(c.prefix)) << done.error();
    // Both cases use the same target path, so a copy left by the first would also show up in the
    // second.
    EXPECT_FALSE(stdfs::exists(copy));
  }
  // SQLite creates a missing file when it is opened with the create flag, so the snapshot must
  // open its source without it.
  EXPECT_FALSE(stdfs::exists(dir.path() / "missing.db"));
}

}  // namespace
}  // namespace kelvane::diagnostics::snapshot_db
