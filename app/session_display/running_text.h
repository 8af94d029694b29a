// The running text of a turn: the assistant text a session has streamed since its turn started,
// kept in memory and, every so often, as a snapshot in the `running_turn_text` table of
// `kelvane.db`, so that a session shown again before its turn was saved can show the partial
// answer.
//
// - The turn-start hook calls `begin` (a fresh, empty buffer stamped with the turn's start) and
//   then `clear`; the turn-complete hook, after saving the conversation, calls `forget` and then
//   `clear`.
// - The event sink calls `append` for every text delta it delivers and, when a snapshot comes
//   back, `store`. A snapshot is due once new characters arrived and either 1500 of them arrived
//   or 2 seconds passed since the last one, so streaming writes about once per 2 s per session.
// - The session display reads the stored snapshot with `load_running_text`.
//
// `store` writes only while the buffer the snapshot came from is still the session's buffer: a
// snapshot taken just before the turn ended, and written after `forget` and `clear`, would
// otherwise put the stale partial answer back beside the saved turn. `store` and `clear` take
// turns on one lock to keep that check and the write together.
//
// `RunningTextStore::process()` is the store of the application (real clock, the session database
// at `session_store::session_db_path()` looked up at each write); tests build their own over a
// file of theirs and a manual clock.
//
//   auto& running = running_text::RunningTextStore::process();
//   running.begin(session_id, turn_started_ms);
//   if (auto snapshot = running.append(session_id, delta)) {
//     if (auto stored = running.store(session_id, *snapshot); !stored) report(stored.error());
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::running_text {

using errors::AppError;
using vintrel::Result;

inline constexpr std::size_t kSnapshotCharacters = 1500;
inline constexpr std::chrono::seconds kSnapshotInterval{2};

// The whole text of a turn so far, handed out by `append`.
struct Snapshot {
  std::string text;
  std::int64_t turn_started_at = 0;  // ms since the Unix epoch
  std::uint64_t buffer = 0;          // which buffer it came from (never stored)
};

// A row of `running_turn_text` as read back.
struct StoredRunningText {
  std::int64_t turn_started_at = 0;
  std::string text;

  friend bool operator==(const StoredRunningText&, const StoredRunningText&) = default;
};

// The statements on the caller's connection (whose schema `session_store::open` set up).
[[nodiscard]] Result<std::optional<StoredRunningText>, sqlite::Error>
load_running_text(sqlite::Connection& db, std::string_view session_id);
[[nodiscard]] Result<void, sqlite::Error> upsert_running_text(sqlite::Connection& db,
                                                              std::string_view session_id,
                                                              const Snapshot& snapshot,
                                                              std::int64_t updated_at);
[[nodiscard]] Result<void, sqlite::Error> delete_running_text(sqlite::Connection& db,
                                                              std::string_view session_id);

class RunningTextStore {
 public:
  // Over the database file `db_path`; none: `session_store::session_db_path()` at each write.
  RunningTextStore(std::optional<std::filesystem::path> db_path, const vintrel::Clock& clock);
  RunningTextStore(const RunningTextStore&) = delete;
  RunningTextStore& operator=(const RunningTextStore&) = delete;

  // The application's store, shared by all sessions.
  static RunningTextStore& process();

  // Replaces the session's buffer with an empty one for the turn started at `turn_started_at`.
  void begin(std::string_view session_id, std::int64_t turn_started_at);
  // Appends a delta; the snapshot when one is due. Nothing for an empty delta or a session
  // without a buffer.
  [[nodiscard]] std::optional<Snapshot> append(std::string_view session_id, std::string_view delta);
  // Removes the session's buffer.
  void forget(std::string_view session_id);
  // True while the session has a buffer.
  [[nodiscard]] bool running(std::string_view session_id) const;

  // Writes the snapshot with `updated_at` now, unless its buffer is no longer the session's
  // (then nothing is written and nothing fails). The error is the open error or the database
  // error as text.
  [[nodiscard]] Result<void, AppError> store(std::string_view session_id,
                                             const Snapshot& snapshot) const;
  // Deletes the session's row.
  [[nodiscard]] Result<void, AppError> clear(std::string_view session_id) const;

 private:
  struct Buffer {
    std::string text;
    vintrel::TimePoint last_snapshot;
    std::int64_t turn_started_at = 0;
    std::size_t characters = 0;
    std::size_t characters_at_last_snapshot = 0;
    std::uint64_t id = 0;
  };

  [[nodiscard]] bool is_current(std::string_view session_id, std::uint64_t buffer) const;
  [[nodiscard]] Result<sqlite::Connection, AppError> open() const;

  std::optional<std::filesystem::path> db_path_;
  const vintrel::Clock& clock_;

  mutable std::mutex buffers_mutex_;  // held for map operations only, never across the database
  std::map<std::string, Buffer, std::less<>> buffers_;
  std::uint64_t next_buffer_ = 1;

  mutable std::mutex writes_mutex_;  // `store` and `clear`: check and write as one step
};

// The application store's operations, under the names the turn persistence and the sink use.
void begin_running_text(std::string_view session_id, std::int64_t turn_started_at);
[[nodiscard]] std::optional<Snapshot> append_running_text(std::string_view session_id,
                                                          std::string_view delta);
void forget_running_text(std::string_view session_id);
[[nodiscard]] Result<void, AppError> store_running_text(std::string_view session_id,
                                                        const Snapshot& snapshot);
[[nodiscard]] Result<void, AppError> clear_running_text(std::string_view session_id);

}  // namespace kelvane::running_text
