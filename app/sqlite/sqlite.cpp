/*
 * Wraps SQLite connections, prepared statements and transactions in move-only owners whose
 * destructors close, finalise or roll back. A connection prepares statements, which are bound,
 * stepped and then read column by column. SQLite result codes other than success pass through
 * `error_from` or `kind_of` to become `Error` values. A null handle marks an object that owns
 * nothing any more, and destructors rely on that to do nothing.
 */
#include "app/sqlite/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace kelvane::sqlite {
namespace {

// The header spells these flag values out so that it need not include sqlite3.h. A wrong digit
// there stops the build here instead of opening files in another mode.
static_assert(kOpenReadOnly == SQLITE_OPEN_READONLY && kOpenReadWrite == SQLITE_OPEN_READWRITE &&
              kOpenCreate == SQLITE_OPEN_CREATE && kOpenUri == SQLITE_OPEN_URI &&
              kOpenNoMutex == SQLITE_OPEN_NOMUTEX);

// The low byte of an extended result code is its primary code, so the mask makes both forms sort
// alike. A UNIQUE violation is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
ErrorKind kind_of(int rc) {
  switch (rc & 0xff) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED: return ErrorKind::Busy;
  case SQLITE_CONSTRAINT: return ErrorKind::Constraint;
  case SQLITE_CORRUPT:
  case SQLITE_NOTADB: return ErrorKind::Corrupt;
  case SQLITE_CANTOPEN: return ErrorKind::CantOpen;
  case SQLITE_MISMATCH: return ErrorKind::Type;
  default: return ErrorKind::Other;
  }
}

std::string_view type_name(int type) {
  switch (type) {
  case SQLITE_INTEGER: return "integer";
  case SQLITE_FLOAT: return "real";
  case SQLITE_TEXT: return "text";
  case SQLITE_BLOB: return "blob";
  default: return "null";
  }
}

// Text and blobs are copied by SQLite at bind time: the caller's buffer may go away before the
// statement runs.
int length_of(std::size_t size) {
  return size > INT_MAX ? -1 : static_cast<int>(size);
}

}  // namespace

// Call it straight after the failing call: the message and extended code come from the connection,
// and a later call on it may overwrite them. Without a connection, as when SQLite could not
// allocate one, the generic text for `rc` is used.
Error error_from(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return Error{kind_of(rc), code, message != nullptr ? message : sqlite3_errstr(rc)};
}

// ---- Connection ----

Result<Connection, Error> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The error has to be built before the close, because its message is copied out of the handle.
    Error error = error_from(db, rc);
    sqlite3_close_v2(db);  // a handle is returned even when the open fails
    return Err(std::move(error));
  }
  // From here on calls return extended codes, which is why `kind_of` masks them.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// The connection held so far is closed before the other is taken over. Without the self-check,
// assigning an object to itself would close the handle and then keep it.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 defers the close while statements of this connection are still alive, instead of
  // failing and leaking the handle.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<void, Error> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // SQLite takes an int, so longer waits are capped at INT_MAX milliseconds, about 24.8 days. Five
  // seconds becomes 5000, and zero or less turns waiting off.
  const auto ms = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
  const int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return Err(error_from(db_, rc));
  return {};
}

// Statements run in order and stop at the first failure. Those that already ran keep their effect
// unless an enclosing transaction is rolled back.
Result<void, Error> Connection::execute(Sql script) {
  // sqlite3_exec wants a terminated string; literals are, and trusted texts are copied.
  const std::string text(script.text());
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error{kind_of(rc), sqlite3_extended_errcode(db_),
              message != nullptr ? message : sqlite3_errstr(rc)};
  // SQLite allocated this message, so it must be released with its own function, and only after
  // `Error` has copied it.
  sqlite3_free(message);
  return Err(std::move(error));
}

// Compiles only the first statement of the text; the position where a second one would start is
// not asked for.
Result<Statement, Error> Connection::prepare(Sql sql) {
  sqlite3_stmt* stmt = nullptr;
  const std::string_view text = sql.text();
  const int rc = sqlite3_prepare_v2(db_, text.data(), length_of(text.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return Err(error_from(db_, rc));
  // Text holding only blanks or comments compiles successfully to no statement at all, so it is
  // turned into an error here.
  if (stmt == nullptr) return Err(Error{ErrorKind::Other, 0, "empty statement"});
  return Statement(db_, stmt);
}

// Autocommit is off after BEGIN and also after an outermost SAVEPOINT. `begin_or_nest` and the
// rollback in `~Transaction` both decide by this.
bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Finalises the statement held so far before taking the other one. `db_` is merely copied, since a
// statement does not own its connection and a null `stmt_` alone marks the moved-from state.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Shared ending of the bind methods. SQLite refuses to bind on a statement that has been stepped
// and not reset, so call `reset` before binding values for another run.
Result<void, Error> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return Err(error_from(db_, rc));
  return {};
}

Result<void, Error> Statement::bind_int(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void, Error> Statement::bind_text(int index, std::string_view value) {
  // A non-null pointer even for the empty text: a null one would bind NULL, not ''.
  return check_bind(sqlite3_bind_text(stmt_, index, value.empty() ? "" : value.data(),
                                      length_of(value.size()), SQLITE_TRANSIENT));
}

Result<void, Error> Statement::bind_blob(int index, std::span<const std::byte> value) {
  // An empty span may carry a null pointer, which SQLite would bind as NULL. A zero-length
  // zeroblob stores an empty blob instead.
  if (value.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(
      sqlite3_bind_blob(stmt_, index, value.data(), length_of(value.size()), SQLITE_TRANSIENT));
}

Result<void, Error> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

Result<void, Error> Statement::bind_int_or_null(int index, std::optional<std::int64_t> value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

Result<void, Error> Statement::bind_text_or_null(int index,
                                                 const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

// Columns may be read only after this returned true, and their values last until the next step or
// reset.
Result<bool, Error> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error error = error_from(db_, rc);
  // Leaves the statement re-runnable and clears the error state it holds.
  sqlite3_reset(stmt_);
  return Err(std::move(error));
}

Result<void, Error> Statement::run() {
  while (true) {
    VINTREL_TRY(const bool row, step());
    if (!row) return {};
  }
}

// The return code is ignored because it only repeats the failure of the last step, which `step`
// has already reported.
void Statement::reset() {
  sqlite3_reset(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

bool Statement::is_null_at(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Error Statement::type_error(int column, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return Error{ErrorKind::Type, 0,
               "invalid column type at index " + std::to_string(column) + " (" +
                   (name != nullptr ? name : "?") + "): expected " + std::string(expected) +
                   ", found " + std::string(type_name(sqlite3_column_type(stmt_, column)))};
}

// Compares the stored type first because SQLite would otherwise convert silently: the text "abc"
// would read as 0.
Result<std::int64_t, Error> Statement::int_at(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return Err(type_error(column, "integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::string, Error> Statement::text_at(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return Err(type_error(column, "text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked for after the text pointer, so it counts the bytes of that same text.
  // Using it rather than a terminator keeps embedded NUL characters.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return std::string();
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::vector<std::byte>, Error> Statement::blob_at(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return Err(type_error(column, "blob"));
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // SQLite gives a null pointer for a zero-length blob, so this is the empty value and not an
  // error.
  if (data == nullptr) return std::vector<std::byte>();
  return std::vector<std::byte>(data, data + size);
}

// NULL is tested first because `int_at` would reject it. A non-null value of another type still
// fails.
Result<std::optional<std::int64_t>, Error> Statement::optional_int_at(int column) const {
  if (is_null_at(column)) return std::optional<std::int64_t>();
  VINTREL_TRY(const std::int64_t value, int_at(column));
  return std::optional<std::int64_t>(value);
}

Result<std::optional<std::string>, Error> Statement::optional_text_at(int column) const {
  if (is_null_at(column)) return std::optional<std::string>();
  VINTREL_TRY(std::string value, text_at(column));
  return std::optional<std::string>(std::move(value));
}

// ---- Transaction ----

Result<Transaction, Error> Transaction::begin(Connection& db, Mode mode) {
  if (mode == Mode::Immediate) {
    VINTREL_TRY_VOID(db.execute("BEGIN IMMEDIATE"));
  } else {
    VINTREL_TRY_VOID(db.execute("BEGIN"));
  }
  return Transaction(db, false);
}

Result<Transaction, Error> Transaction::begin_or_nest(Connection& db) {
  if (!db.in_transaction()) return begin(db, Mode::Immediate);
  // One fixed name serves every depth, because SQLite resolves a repeated savepoint name to the
  // innermost one. Nested guards must therefore finish in reverse order of opening.
  VINTREL_TRY_VOID(db.execute("SAVEPOINT kelvane_nested"));
  return Transaction(db, true);
}

// Clearing the source keeps its destructor from rolling back the transaction that the new guard
// now holds.
Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), savepoint_(other.savepoint_) {}

Transaction::~Transaction() {
  if (db_ == nullptr) return;
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow to
  // remove it. The caller's outer transaction stays open.
  if (savepoint_) {
    (void)db_->execute("ROLLBACK TO kelvane_nested");
    (void)db_->execute("RELEASE kelvane_nested");
  } else if (db_->in_transaction()) {
    // SQLite may already have rolled back by itself (after some I/O and memory errors); a
    // second ROLLBACK would only fail.
    (void)db_->execute("ROLLBACK");
  }
}

Result<void, Error> Transaction::commit() {
  if (db_ == nullptr) return Err(Error{ErrorKind::Other, 0, "transaction already finished"});
  if (savepoint_) {
    VINTREL_TRY_VOID(db_->execute("RELEASE kelvane_nested"));
  } else {
    VINTREL_TRY_VOID(db_->execute("COMMIT"));
  }
  // Reached only on success. After a failed COMMIT, such as a busy database, the pointer stays
  // set, so the caller can try again or let the destructor roll back.
  db_ = nullptr;
  return {};
}

}  // namespace kelvane::sqlite
