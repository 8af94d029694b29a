// A home folder for one test, with the local stores of the six handoff sources written by hand in
// the shapes the readers rely on: JSONL wires and their side files, ZCode's database and
// Kelvane's own session database (made with the session store's real schema).
//
//   FixtureHome home;
//   home.write(".claude/projects/p/s1.jsonl", claude_line("user", "hi"));
//   home.set_mtime_ms(".claude/projects/p/s1.jsonl", 5000);
//   ZcodeDb zcode(home.path() / ".zcode/cli/db/db.sqlite");
//   zcode.session("s", "title", "/work/shop", 1, 2);
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/session_store/database.h"
#include "app/sqlite/sqlite.h"
#include "tests/support/temp_dir.h"

namespace kelvane::session_handoff::fixtures {

namespace fs = std::filesystem;

// Puts plain files and SQLite databases on disk below a temporary folder, so that code under test
// can read them through real paths. Tests write wires through FixtureHome, with lines built by the
// string helpers, and hand paths below it to the database helpers, which create missing parent
// folders themselves. ZcodeDb holds one connection for as long as it lives, whereas
// add_kelvane_session opens the database again for each row. The void helpers check their steps
// with gtest's fatal assertions, which leave just the helper: the calling test runs on, so a later
// failure may stem from an earlier one.
class FixtureHome {
 public:
  const fs::path& path() const { return dir_.path(); }

  fs::path write(std::string_view relative, std::string_view content) const {
    return dir_.write(relative, content);
  }

  // The file must exist already, since utimensat changes times but creates nothing. Write the
  // content first: a later write would move the modification time again.
  void set_mtime_ms(std::string_view relative, std::int64_t ms) const {
    const fs::path file = path() / relative;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    // The rest below a second becomes nanoseconds: 1234 ms gives 1 s and 234,000,000 ns. Access
    // and modification time get the same value.
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  }

 private:
  testing::TempDir dir_;
};

// A Claude Code line of a role with a text content.
inline std::string claude_line(std::string_view role, std::string_view text) {
  // Both arguments are pasted in without JSON escaping, so a quote, backslash or line break in the
  // text must come already escaped. The closing newline ends the JSONL record, which lets calls be
  // joined with +.
  return "{\"type\":\"" + std::string(role) + "\",\"message\":{\"role\":\"" + std::string(role) +
         "\",\"content\":\"" + std::string(text) + "\"}}\n";
}

// A Ruroz message line.
inline std::string ruroz_message(std::string_view role, std::string_view text) {
  // The content type stays input_text whatever the role, and the text is not escaped here either.
  return R"({"type":"response_item","payload":{"type":"message","role":")" + std::string(role) +
         R"(","content":[{"type":"input_text","text":")" + std::string(text) + "\"}]}}\n";
}

inline void run(sqlite::Connection& db, sqlite::Sql sql) {
  auto done = db.execute(sql);
  ASSERT_TRUE(done) << done.error().message;
}

// ZCode's database with the tables and columns its readers use.
class ZcodeDb {
 public:
  // The tables are created without IF NOT EXISTS, so a second ZcodeDb on the same file fails in
  // run. The folder comes first because SQLite creates a database file but not its parent
  // directories.
  explicit ZcodeDb(const fs::path& path) {
    fs::create_directories(path.parent_path());
    auto db = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
    EXPECT_TRUE(db);
    db_.emplace(std::move(*db));
    run(*db_, R"(
      CREATE TABLE session (id TEXT PRIMARY KEY, title TEXT, directory TEXT,
                            time_created INTEGER NOT NULL, time_updated INTEGER NOT NULL);
      CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, data TEXT,
                            sequence INTEGER NOT NULL, time_created INTEGER NOT NULL);
      CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, session_id TEXT NOT NULL,
                         data TEXT NOT NULL, sequence INTEGER NOT NULL,
                         time_created INTEGER NOT NULL);
    )");
  }

  sqlite::Connection& db() { return *db_; }

  // A missing title or directory is stored as SQL NULL, which a reader can tell apart from an
  // empty string. The id is the primary key, so inserting the same one twice fails at run().
  void session(std::string_view id, std::optional<std::string_view> title,
               std::optional<std::string_view> directory, std::int64_t created,
               std::int64_t updated) {
    auto insert =
        db_->prepare("INSERT INTO session (id, title, directory, time_created, time_updated) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, id));
    ASSERT_TRUE(title ? insert->bind_text(2, *title) : insert->bind_null(2));
    ASSERT_TRUE(directory ? insert->bind_text(3, *directory) : insert->bind_null(3));
    ASSERT_TRUE(insert->bind_int(4, created));
    ASSERT_TRUE(insert->bind_int(5, updated));
    ASSERT_TRUE(insert->run());
  }

  // Every message gets time_created 0, so sequence is the column that tells messages of a session
  // apart in order.
  void message(std::string_view id, std::string_view session_id, std::string_view data,
               std::int64_t sequence) {
    auto insert = db_->prepare("INSERT INTO message (id, session_id, data, sequence, time_created) "
                               "VALUES (?1, ?2, ?3, ?4, 0)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, id));
    ASSERT_TRUE(insert->bind_text(2, session_id));
    ASSERT_TRUE(insert->bind_text(3, data));
    ASSERT_TRUE(insert->bind_int(4, sequence));
    ASSERT_TRUE(insert->run());
  }

  void part(std::string_view message_id, std::string_view session_id, std::string_view data,
            std::int64_t sequence) {
    // The part's id is made from its message and sequence: message m1 with sequence 0 gives
    // "m1-0". Two parts of one message therefore need different sequences, or the primary key
    // refuses the second.
    auto insert =
        db_->prepare("INSERT INTO part (id, message_id, session_id, data, sequence, time_created) "
                     "VALUES (?1 || '-' || ?4, ?1, ?2, ?3, ?4, 0)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, message_id));
    ASSERT_TRUE(insert->bind_text(2, session_id));
    ASSERT_TRUE(insert->bind_text(3, data));
    ASSERT_TRUE(insert->bind_int(4, sequence));
    ASSERT_TRUE(insert->run());
  }

 private:
  // Optional because the connection can be opened only in the constructor's body, after the parent
  // folder exists.
  std::optional<sqlite::Connection> db_;
};

// The fields are views, so the strings behind them must live until add_kelvane_session returns.
// Designated initializers have to follow this order. message_count is stored as given and is not
// worked out from body.
struct KelvaneRow {
  std::string_view id;
  std::string_view working_dir;
  std::string_view name;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t message_count = 0;
  std::string_view body = R"({"messages":[]})";
  std::optional<std::string_view> model = std::nullopt;
  std::optional<std::string_view> provider = std::nullopt;
};

// Kelvane's session database, set up by the session store itself.
inline void add_kelvane_session(const fs::path& db_path, const KelvaneRow& row) {
  fs::create_directories(db_path.parent_path());
  auto db = session_store::open(db_path);
  ASSERT_TRUE(db) << db.error().message;
  // Kind and permission are literals, so the placeholder numbers run past them: ?7 is the model,
  // ?8 the provider and ?9 the body.
  auto insert = db->prepare(
      "INSERT INTO sessions (id, kind, working_dir, name, created_at, updated_at, message_count, "
      "model, permission, provider, body) VALUES (?1, 'chat', ?2, ?3, ?4, ?5, ?6, ?7, 'default', "
      "?8, ?9)");
  ASSERT_TRUE(insert) << insert.error().message;
  ASSERT_TRUE(insert->bind_text(1, row.id));
  ASSERT_TRUE(insert->bind_text(2, row.working_dir));
  ASSERT_TRUE(insert->bind_text(3, row.name));
  ASSERT_TRUE(insert->bind_int(4, row.created_at));
  ASSERT_TRUE(insert->bind_int(5, row.updated_at));
  ASSERT_TRUE(insert->bind_int(6, row.message_count));
  ASSERT_TRUE(row.model ? insert->bind_text(7, *row.model) : insert->bind_null(7));
  ASSERT_TRUE(row.provider ? insert->bind_text(8, *row.provider) : insert->bind_null(8));
  ASSERT_TRUE(insert->bind_text(9, row.body));
  auto done = insert->run();
  ASSERT_TRUE(done) << done.error().message;
}

// `line` written `count` times one after the other: a long wire or side file.
inline std::string repeated(std::string_view line, int count) {
  // The line must bring its own newline if the copies are to be separate records. A count of zero
  // or less gives an empty string.
  std::string out;
  for (int i = 0; i < count; ++i) out += line;
  return out;
}

}  // namespace kelvane::session_handoff::fixtures
