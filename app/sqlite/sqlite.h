// A thin RAII layer over SQLite's C API, used by every table of the application database.
//
// What it enforces: statements are prepared from SQL text fixed at compile time (`Sql` only
// converts from a string literal), so a value can reach a statement only by binding; handles are
// closed and finalised by their owners; every failure is an `Error` value with a kind and SQLite's
// own message, never an exception. A `Transaction` rolls back unless it was committed.
//
//   VINTREL_TRY(auto db, sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate));
//   VINTREL_TRY_VOID(db.set_busy_timeout(std::chrono::seconds(5)));
//   VINTREL_TRY(auto tx, sqlite::Transaction::begin(db));
//   VINTREL_TRY(auto insert, db.prepare("INSERT INTO notes (id, text) VALUES (?1, ?2)"));
//   VINTREL_TRY_VOID(insert.bind_int(1, 7));
//   VINTREL_TRY_VOID(insert.bind_text(2, "hello"));
//   VINTREL_TRY_VOID(insert.run());
//   VINTREL_TRY_VOID(tx.commit());
//
//   VINTREL_TRY(auto select, db.prepare("SELECT text FROM notes WHERE id = ?1"));
//   VINTREL_TRY_VOID(select.bind_int(1, 7));
//   VINTREL_TRY(bool found, select.step());
//   if (found) { VINTREL_TRY(std::string text, select.text_at(0)); ... }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvane::sqlite {

using vintrel::Err;
using vintrel::Result;

enum class ErrorKind {
  Busy,        // the database is locked by another connection past the busy time-out
  Constraint,  // a UNIQUE, PRIMARY KEY, NOT NULL, CHECK or FOREIGN KEY constraint failed
  Corrupt,     // the file is damaged or is not a database
  CantOpen,    // the file could not be opened or created
  Type,        // a column value of another type than the reader asked for
  NotFound,    // a statement that must give a row gave none
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  int code = 0;  // SQLite's extended result code; 0 for the layer's own errors
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

// SQL text known at compile time. The constructor is consteval, so a statement cannot be built
// from run-time text by accident; `trusted` is the one way around it, for the few statements
// SQLite cannot parameterise (a pragma's value, a column name in ALTER TABLE) and only with text
// the caller has checked or formatted from a number.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}  // NOLINT: implicit from a literal on purpose
  static Sql trusted(std::string_view text) { return Sql(text, 0); }
  std::string_view text() const { return text_; }

 private:
  Sql(std::string_view text, int) : text_(text) {}
  std::string_view text_;
};

// Open flags (SQLITE_OPEN_*), combined with `|`.
enum OpenFlags : int {
  kOpenReadOnly = 0x00000001,
  kOpenReadWrite = 0x00000002,
  kOpenCreate = 0x00000004,
  kOpenUri = 0x00000040,
  kOpenNoMutex = 0x00008000,
  kOpenReadWriteCreate = kOpenReadWrite | kOpenCreate,
};

class Statement;

// One open database connection; closed when dropped. Not for use by two threads at once.
class Connection {
 public:
  [[nodiscard]] static Result<Connection, Error> open(const std::filesystem::path& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // How long a statement waits for another connection's lock before failing with Busy.
  [[nodiscard]] Result<void, Error> set_busy_timeout(std::chrono::milliseconds timeout);

  // Runs one or more statements without parameters; any result rows are discarded.
  [[nodiscard]] Result<void, Error> execute(Sql script);

  [[nodiscard]] Result<Statement, Error> prepare(Sql sql);

  // True while a transaction is open on this connection (SQLite is not in autocommit mode).
  [[nodiscard]] bool in_transaction() const;

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement; finalised when dropped. Parameters are numbered from 1, result columns
// from 0. A column read checks the stored type: a NULL or a value of another type fails with
// ErrorKind::Type, except where the reader's name says it accepts NULL.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] Result<void, Error> bind_int(int index, std::int64_t value);
  [[nodiscard]] Result<void, Error> bind_text(int index, std::string_view value);
  [[nodiscard]] Result<void, Error> bind_blob(int index, std::span<const std::byte> value);
  [[nodiscard]] Result<void, Error> bind_null(int index);
  [[nodiscard]] Result<void, Error> bind_int_or_null(int index, std::optional<std::int64_t> value);
  [[nodiscard]] Result<void, Error> bind_text_or_null(int index,
                                                      const std::optional<std::string>& value);

  // Advances to the next result row: true when there is one, false when the statement is done.
  [[nodiscard]] Result<bool, Error> step();
  // Steps until the statement is done, for statements whose rows (if any) are not wanted.
  [[nodiscard]] Result<void, Error> run();
  // Makes the statement ready to run again; the bindings stay.
  void reset();

  [[nodiscard]] int column_count() const;
  [[nodiscard]] bool is_null_at(int column) const;
  [[nodiscard]] Result<std::int64_t, Error> int_at(int column) const;
  [[nodiscard]] Result<std::string, Error> text_at(int column) const;
  [[nodiscard]] Result<std::vector<std::byte>, Error> blob_at(int column) const;
  [[nodiscard]] Result<std::optional<std::int64_t>, Error> optional_int_at(int column) const;
  [[nodiscard]] Result<std::optional<std::string>, Error> optional_text_at(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void, Error> check_bind(int rc) const;
  Error type_error(int column, std::string_view expected) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction that rolls back when dropped uncommitted.
//
// `begin` opens one on a connection without a transaction ("BEGIN IMMEDIATE" by default: writers
// take the write lock up front, so they wait for it within the busy time-out instead of failing
// half-way when a read lock cannot be upgraded). `begin_or_nest` does the same, or, when the
// connection is already inside a transaction, opens a savepoint in it: the statements then stand
// or fall together inside the caller's transaction, which stays the one that commits.
class Transaction {
 public:
  enum class Mode { Immediate, Deferred };

  [[nodiscard]] static Result<Transaction, Error> begin(Connection& db,
                                                        Mode mode = Mode::Immediate);
  [[nodiscard]] static Result<Transaction, Error> begin_or_nest(Connection& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits (or releases the savepoint). On failure the transaction stays open and is rolled back
  // when this guard is dropped.
  [[nodiscard]] Result<void, Error> commit();

 private:
  Transaction(Connection& db, bool savepoint) : db_(&db), savepoint_(savepoint) {}
  Connection* db_ = nullptr;  // null once committed or moved from
  bool savepoint_ = false;
};

// The error of the connection's last failed call, with the kind read from `rc`.
[[nodiscard]] Error error_from(sqlite3* db, int rc);

}  // namespace kelvane::sqlite
