/*
 * Keeps at most one marker row per session for a running turn and writes the closing
 * `turn_telemetry` row of a turn that was cut off. Marking and clearing open a recorder
 * connection, write, and report a failure instead of returning it; reading turns any failure into
 * an empty result. The start time stamped by `mark_inflight` comes back through `read_inflight`
 * and is what `clear_inflight_if` compares. Writing the abandoned row leaves the marker in place,
 * so removing it takes a separate call.
 */
#include "app/kernel_host/telemetry/inflight.h"

#include <utility>

#include "app/kernel_host/telemetry/database.h"

namespace kelvane::telemetry {
namespace {

// The table's primary key is `session_id`, so REPLACE removes the session's old row and inserts a
// fresh one; a column not named here, `abandoned_reported_at`, starts again as NULL.
constexpr sqlite::Sql kMarkInflight =
    "INSERT OR REPLACE INTO inflight_turn (session_id, user_text, started_at, pre_turn_git_sha, "
    "pre_turn_dirty) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr sqlite::Sql kCheckpoint = "PRAGMA wal_checkpoint(PASSIVE)";
constexpr sqlite::Sql kClearInflight = "DELETE FROM inflight_turn WHERE session_id = ?1";
constexpr sqlite::Sql kClearInflightIf =
    "DELETE FROM inflight_turn WHERE session_id = ?1 AND started_at = ?2";
constexpr sqlite::Sql kReadInflight =
    "SELECT user_text, started_at, pre_turn_git_sha, pre_turn_dirty FROM inflight_turn WHERE "
    "session_id = ?1";

// MAX over no rows is NULL, which COALESCE turns into 0, so a session without turns gets 1. One
// with turns 1, 2 and 5 gets 6; gaps are not filled.
constexpr sqlite::Sql kNextTurnId =
    "SELECT COALESCE(MAX(turn_id), 0) + 1 FROM turn_telemetry WHERE session_id = ?1";
// The columns not named take their defaults.
constexpr sqlite::Sql kInsertAbandoned =
    "INSERT OR REPLACE INTO turn_telemetry (session_id, turn_id, started_at, ended_at, "
    "duration_ms, stop_reason, rounds, used_tokens, context_window, new_messages, model, "
    "provider, provider_host, sorbel_plan, account_id, input_tokens, output_tokens, "
    "cached_tokens, is_project, is_new, tool_call_count, no_tool_turn, sb_request_id, "
    "image_count) VALUES (?1, ?2, ?3, ?3, 0, 'Abandoned', 0, 0, 0, 0, ?4, ?5, NULL, NULL, NULL, "
    "0, 0, 0, ?6, ?7, 0, 0, NULL, 0)";

constexpr RecorderMessages kMarkMessages{"inflight 打开库失败：", "inflight 建表失败："};
constexpr RecorderMessages kClearMessages{"clear_inflight 打开库失败：",
                                          "clear_inflight 建表失败："};
constexpr RecorderMessages kClearIfMessages{"clear_inflight_if 打开库失败：",
                                            "clear_inflight_if 建表失败："};

// A session without a row is a success with an empty optional, which keeps it apart from a failed
// query. The indexes 0 to 3 follow the column order of `kReadInflight` and must change with it.
Result<std::optional<InflightTurn>, sqlite::Error> read_row(sqlite::Connection& db,
                                                            std::string_view session_id) {
  VINTREL_TRY(sqlite::Statement select, db.prepare(kReadInflight));
  VINTREL_TRY_VOID(bind_values(select, {session_id}));
  VINTREL_TRY(const bool found, select.step());
  if (!found) return std::optional<InflightTurn>();
  InflightTurn turn;
  VINTREL_TRY(turn.user_text, select.text_at(0));
  VINTREL_TRY(turn.started_at, select.int_at(1));
  VINTREL_TRY(turn.pre_turn_git_sha, select.optional_text_at(2));
  VINTREL_TRY(turn.pre_turn_dirty, select.optional_int_at(3));
  return std::optional<InflightTurn>(std::move(turn));
}

Result<void, sqlite::Error> insert_abandoned(sqlite::Connection& db, std::string_view session_id,
                                             std::int64_t started_at,
                                             const std::optional<std::string>& model,
                                             const std::optional<std::string>& provider,
                                             bool is_project) {
  // A provider that is not recorded counts as success, so the caller prints nothing.
  if (is_unrecorded_provider(provider)) return {};
  // The next turn id is read and used under one write lock: a turn row written by another
  // connection in between would otherwise get the same id and be replaced by this one.
  VINTREL_TRY(sqlite::Transaction tx, sqlite::Transaction::begin_or_nest(db));
  std::int64_t turn_id = 0;
  {
    // Without a readable turn id no row is written: guessing 1 would replace the session's
    // real first turn.
    VINTREL_TRY(sqlite::Statement next, db.prepare(kNextTurnId));
    VINTREL_TRY_VOID(bind_values(next, {session_id}));
    VINTREL_TRY(const bool row, next.step());
    if (!row) return Err(sqlite::Error{sqlite::ErrorKind::NotFound, 0, "no turn id"});
    VINTREL_TRY(turn_id, next.int_at(0));
  }
  // `started_at` is bound once, as ?3, and fills both the start and the end. A turn id of 1 marks
  // the row as the session's new one, an id of 4 does not.
  VINTREL_TRY_VOID(write_row(db, kInsertAbandoned,
                             {session_id, turn_id, started_at, optional_text(model),
                              optional_text(provider), flag(is_project), flag(turn_id == 1)}));
  return tx.commit();
}

}  // namespace

void mark_inflight(std::string_view session_id, std::string_view user_text,
                   const std::optional<std::string>& pre_turn_git_sha,
                   std::optional<bool> pre_turn_dirty, const vintrel::Clock& clock) {
  std::optional<sqlite::Connection> db = open_recorder_db(kMarkMessages);
  if (!db) return;
  // The value bound below is a view of this string, so it must live until `write_row` returns.
  const std::string clipped = clip_telemetry_text(user_text);
  const std::optional<std::int64_t> dirty =
      pre_turn_dirty ? std::optional<std::int64_t>(flag(*pre_turn_dirty)) : std::nullopt;
  auto written = write_row(*db, kMarkInflight,
                           {session_id, std::string_view(clipped), now_ms(clock),
                            optional_text(pre_turn_git_sha), optional_int(dirty)});
  if (!written) return report_failure("inflight 写入失败：", written.error());
  // Reached only once the row is written; a failed checkpoint is reported and does not undo the
  // row.
  if (auto checkpoint = db->execute(kCheckpoint); !checkpoint) {
    report_failure("inflight wal_checkpoint 失败：", checkpoint.error());
  }
}

void clear_inflight(std::string_view session_id) {
  std::optional<sqlite::Connection> db = open_recorder_db(kClearMessages);
  if (!db) return;
  if (auto deleted = write_row(*db, kClearInflight, {session_id}); !deleted) {
    report_failure("clear_inflight 删除失败：", deleted.error());
  }
}

// If the caller read a start of 1000 and a new turn was marked at 2000 meanwhile, no row matches
// and the new marker stays. Comparing and deleting in one statement leaves no gap for another
// writer.
void clear_inflight_if(std::string_view session_id, std::int64_t expected_started_at) {
  std::optional<sqlite::Connection> db = open_recorder_db(kClearIfMessages);
  if (!db) return;
  if (auto deleted = write_row(*db, kClearInflightIf, {session_id, expected_started_at});
      !deleted) {
    report_failure("clear_inflight_if 删除失败：", deleted.error());
  }
}

std::optional<InflightTurn> read_inflight(std::string_view session_id) {
  auto db = open_telemetry_db();
  if (!db) return std::nullopt;
  auto turn = read_row(*db, session_id);
  // Tests whether the read worked, not whether a row was found: a session without a row passes
  // here and returns its empty optional below.
  if (!turn) return std::nullopt;
  return std::move(turn).value();
}

void insert_abandoned_turn_row(sqlite::Connection& db, std::string_view session_id,
                               std::int64_t started_at, const std::optional<std::string>& model,
                               const std::optional<std::string>& provider, bool is_project) {
  if (auto written = insert_abandoned(db, session_id, started_at, model, provider, is_project);
      !written) {
    report_failure("abandoned 轮行写入失败：", written.error());
  }
}

}  // namespace kelvane::telemetry
