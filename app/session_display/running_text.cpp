/*
 * Collects each session's streamed text in a map in memory and writes due snapshots to a SQLite
 * table, one connection per write. One mutex covers the map and another the database writes, so a
 * slow write does not hold up `append` for other sessions. Each buffer gets its own number, which
 * travels in the snapshot and lets `store` recognise one that a later `begin` or `forget` has
 * outdated. The free functions at the end all work on the one process-wide store.
 */
#include "app/session_display/running_text.h"

#include <utility>

#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::running_text {
namespace {

constexpr sqlite::Sql kLoad =
    "SELECT turn_started_at, text FROM running_turn_text WHERE session_id = ?1";
// OR REPLACE removes a row that conflicts on a unique key before inserting, so no column is
// carried over from the old row.
constexpr sqlite::Sql kUpsert =
    "INSERT OR REPLACE INTO running_turn_text (session_id, turn_started_at, text, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4)";
constexpr sqlite::Sql kDelete = "DELETE FROM running_turn_text WHERE session_id = ?1";

}  // namespace

Result<std::optional<StoredRunningText>, sqlite::Error>
load_running_text(sqlite::Connection& db, std::string_view session_id) {
  VINTREL_TRY(sqlite::Statement select, db.prepare(kLoad));
  VINTREL_TRY_VOID(select.bind_text(1, session_id));
  VINTREL_TRY(const bool found, select.step());
  // A session without a row is a success with an empty optional, not an error.
  if (!found) return std::optional<StoredRunningText>();
  StoredRunningText row;
  VINTREL_TRY(row.turn_started_at, select.int_at(0));
  VINTREL_TRY(row.text, select.text_at(1));
  return std::optional<StoredRunningText>(std::move(row));
}

Result<void, sqlite::Error> upsert_running_text(sqlite::Connection& db, std::string_view session_id,
                                                const Snapshot& snapshot, std::int64_t updated_at) {
  VINTREL_TRY(sqlite::Statement upsert, db.prepare(kUpsert));
  VINTREL_TRY_VOID(upsert.bind_text(1, session_id));
  VINTREL_TRY_VOID(upsert.bind_int(2, snapshot.turn_started_at));
  VINTREL_TRY_VOID(upsert.bind_text(3, snapshot.text));
  VINTREL_TRY_VOID(upsert.bind_int(4, updated_at));
  return upsert.run();
}

Result<void, sqlite::Error> delete_running_text(sqlite::Connection& db,
                                                std::string_view session_id) {
  VINTREL_TRY(sqlite::Statement remove, db.prepare(kDelete));
  VINTREL_TRY_VOID(remove.bind_text(1, session_id));
  return remove.run();
}

// The clock is held by reference and must outlive the store.
RunningTextStore::RunningTextStore(std::optional<std::filesystem::path> db_path,
                                   const vintrel::Clock& clock)
    : db_path_(std::move(db_path)), clock_(clock) {}

RunningTextStore& RunningTextStore::process() {
  static RunningTextStore store(std::nullopt, vintrel::Clock::real());
  return store;
}

void RunningTextStore::begin(std::string_view session_id, std::int64_t turn_started_at) {
  std::lock_guard guard(buffers_mutex_);
  Buffer buffer;
  // Starting the interval here means a short first delta waits until two seconds into the turn.
  buffer.last_snapshot = clock_.now();
  buffer.turn_started_at = turn_started_at;
  // The number is new even when the session already had a buffer: a snapshot from buffer 1 is
  // refused once `begin` has made buffer 2.
  buffer.id = next_buffer_++;
  buffers_.insert_or_assign(std::string(session_id), std::move(buffer));
}

std::optional<Snapshot> RunningTextStore::append(std::string_view session_id,
                                                 std::string_view delta) {
  if (delta.empty()) return std::nullopt;
  std::lock_guard guard(buffers_mutex_);
  const auto found = buffers_.find(session_id);
  if (found == buffers_.end()) return std::nullopt;
  Buffer& buffer = found->second;
  buffer.text += delta;
  buffer.characters += vintrel::utf8::char_count(delta);

  const std::size_t fresh = buffer.characters - buffer.characters_at_last_snapshot;
  if (fresh == 0 || buffer.text.empty()) return std::nullopt;
  const vintrel::TimePoint now = clock_.now();
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - buffer.last_snapshot);
  // Either limit is enough: 1500 characters after half a second are due, as are 10 after two
  // seconds, but 1499 after 1.9 seconds are not. Nothing fires on a timer, so held-back text waits
  // for the next delta.
  if (fresh < kSnapshotCharacters && since < kSnapshotInterval) return std::nullopt;

  // The marks move when the snapshot is handed out, not when it is stored. After a failed write
  // the next due snapshot makes up for it, since it carries the whole text.
  buffer.last_snapshot = now;
  buffer.characters_at_last_snapshot = buffer.characters;
  return Snapshot{buffer.text, buffer.turn_started_at, buffer.id};
}

void RunningTextStore::forget(std::string_view session_id) {
  std::lock_guard guard(buffers_mutex_);
  if (const auto found = buffers_.find(session_id); found != buffers_.end()) buffers_.erase(found);
}

bool RunningTextStore::running(std::string_view session_id) const {
  std::lock_guard guard(buffers_mutex_);
  return buffers_.find(session_id) != buffers_.end();
}

// Takes `buffers_mutex_`, so it must not be called with that lock held. `store` calls it while
// holding `writes_mutex_`; taking the two in the opposite order elsewhere could deadlock.
bool RunningTextStore::is_current(std::string_view session_id, std::uint64_t buffer) const {
  std::lock_guard guard(buffers_mutex_);
  const auto found = buffers_.find(session_id);
  return found != buffers_.end() && found->second.id == buffer;
}

Result<sqlite::Connection, AppError> RunningTextStore::open() const {
  if (db_path_) return session_store::open_db(*db_path_);
  return session_store::open_db();
}

Result<void, AppError> RunningTextStore::store(std::string_view session_id,
                                               const Snapshot& snapshot) const {
  // The turn's end (`forget`, then `clear`) cannot fall between the check and the write: if it
  // forgets the buffer after the check, its `clear` waits for this lock and deletes the row.
  std::lock_guard guard(writes_mutex_);
  if (!is_current(session_id, snapshot.buffer)) return {};
  VINTREL_TRY(sqlite::Connection db, open());
  const std::int64_t updated_at = session_store::ms_since_epoch(clock_.wall_now());
  if (auto written = upsert_running_text(db, session_id, snapshot, updated_at); !written) {
    return vintrel::Err(AppError::msg(written.error().message));
  }
  return {};
}

// Deletes without looking at the buffer, so `forget` has to come first at a turn's end; otherwise
// a later `store` would still pass its check and write the row again.
Result<void, AppError> RunningTextStore::clear(std::string_view session_id) const {
  std::lock_guard guard(writes_mutex_);
  VINTREL_TRY(sqlite::Connection db, open());
  if (auto deleted = delete_running_text(db, session_id); !deleted) {
    return vintrel::Err(AppError::msg(deleted.error().message));
  }
  return {};
}

void begin_running_text(std::string_view session_id, std::int64_t turn_started_at) {
  RunningTextStore::process().begin(session_id, turn_started_at);
}

std::optional<Snapshot> append_running_text(std::string_view session_id, std::string_view delta) {
  return RunningTextStore::process().append(session_id, delta);
}

void forget_running_text(std::string_view session_id) {
  RunningTextStore::process().forget(session_id);
}

Result<void, AppError> store_running_text(std::string_view session_id, const Snapshot& snapshot) {
  return RunningTextStore::process().store(session_id, snapshot);
}

Result<void, AppError> clear_running_text(std::string_view session_id) {
  return RunningTextStore::process().clear(session_id);
}

}  // namespace kelvane::running_text
