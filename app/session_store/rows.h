// The row layer of the session store: `SessionRow`, one row of `sessions`, with the statements
// that write, read and delete rows and keep `sessions_fts` in step, the `store_meta` markers, and
// the helpers every session operation shares (the clock, the list view, writing a new session).
//
// The operations run on the connection they are given and open nothing. Every statement names its
// columns through `ROW_COLUMNS` or `META_COLUMNS`: a table upgraded in place has its columns in
// another physical order than a new one, so the table's own order is never relied on.
//
//   VINTREL_TRY(auto tx, sqlite::Transaction::begin(db));
//   VINTREL_TRY(std::optional<SessionRow> row, session_store::get_row(db, id));
//   row->name = "renamed";
//   VINTREL_TRY_VOID(session_store::write_session(db, *row, build_search_text(row->name, msgs)));
//   VINTREL_TRY_VOID(tx.commit());
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/errors/app_error.h"
#include "app/session_settings/session_settings.h"
#include "app/session_store/session_meta.h"
#include "app/session_store/stored_session.h"
#include "app/sqlite/sqlite.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

// The two column lists as literals, so that a statement naming them is still one constant text:
//   "SELECT " KELVANE_SESSION_META_COLUMNS " FROM sessions WHERE kind = ?1"
#define KELVANE_SESSION_ROW_COLUMNS                                                                \
  "id, kind, working_dir, name, created_at, updated_at, pinned_at, message_count, model, "         \
  "permission, provider, reasoning_effort, body, display, group_dir, permission_before_plan, "     \
  "plan_generation, plan_ready_generation, project_id, expert, anchor_capability_id, "             \
  "anchor_plugin_version, anchor_descriptor_hash"
#define KELVANE_SESSION_META_COLUMNS                                                               \
  "id, kind, working_dir, name, created_at, updated_at, pinned_at, message_count, model, "         \
  "permission, provider, reasoning_effort, group_dir, permission_before_plan, plan_generation, "   \
  "plan_ready_generation, project_id, expert, anchor_capability_id, anchor_plugin_version, "       \
  "anchor_descriptor_hash"

namespace kelvane::session_store {

using errors::AppError;

using vintrel::Err;
using vintrel::Result;

// The full row (23 columns) and the row without `body` and `display` (21), which list queries
// select so that a list never loads bodies.
inline constexpr std::string_view ROW_COLUMNS = KELVANE_SESSION_ROW_COLUMNS;
inline constexpr std::string_view META_COLUMNS = KELVANE_SESSION_META_COLUMNS;
inline constexpr int kRowColumnCount = 23;
inline constexpr int kMetaColumnCount = 21;

struct SessionRow {
  std::string id;
  std::string kind;  // stored SessionKind text
  std::string working_dir;
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> pinned_at;
  std::int64_t message_count = 0;
  std::optional<std::string> model;
  std::string permission;  // stored PermissionMode text
  std::optional<std::string> provider;
  std::optional<std::string> reasoning_effort;
  std::string body;
  std::optional<std::string> display;
  std::optional<std::string> group_dir;
  std::optional<std::string> permission_before_plan;
  std::int64_t plan_generation = 0;
  std::int64_t plan_ready_generation = 0;
  std::optional<std::string> project_id;
  std::optional<std::string> expert;
  std::optional<std::string> anchor_capability_id;
  std::optional<std::string> anchor_plugin_version;
  std::optional<std::string> anchor_descriptor_hash;

  friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

// A search hit in row form: the row read from the meta columns plus the session's indexed text.
struct SessionSearchRow {
  SessionRow row;
  std::string text;
};

// The refusal of a write that would replace a stored body that does not read cleanly.
inline constexpr vintrel::i18n::UiText kUnreadBodyRefusal{
    vintrel::i18n::TextKey::UnreadBodyRefusal};

// Writes the row (inserting or replacing it) and replaces its index text, as one unit: inside a
// savepoint of the caller's transaction, or in an immediate transaction of its own.
//
// Both writers guard the stored body: when the row exists, its body differs from `row.body` and it
// does not read cleanly (`parse_stored_session`), nothing is written and the result is a Constraint
// error with the text `kUnreadBodyRefusal` (see `is_unread_body_refusal`). A row whose body is
// kept byte for byte can still be written, so the other columns stay writable.
[[nodiscard]] Result<void, sqlite::Error>
write_session(sqlite::Connection& db, const SessionRow& row, std::string_view search_text);
// Replaces the session's index text (delete, then insert) on the caller's connection, inside
// whatever transaction the caller holds.
[[nodiscard]] Result<void, sqlite::Error>
replace_index_text(sqlite::Connection& db, std::string_view id, std::string_view search_text);
// Writes the row alone; the index text stays as it was (for writers of non-indexed columns).
[[nodiscard]] Result<void, sqlite::Error> write_row(sqlite::Connection& db, const SessionRow& row);
// True for the refusal of the writers above.
[[nodiscard]] bool is_unread_body_refusal(const sqlite::Error& error);
// The row with this id, or none.
[[nodiscard]] Result<std::optional<SessionRow>, sqlite::Error> get_row(sqlite::Connection& db,
                                                                       std::string_view id);
// Maps the current result row of a ROW_COLUMNS query (columns 0 to 22).
[[nodiscard]] Result<SessionRow, sqlite::Error> row_from(const sqlite::Statement& result);
// Maps the current result row of a META_COLUMNS query (columns 0 to 20): `body` empty, no
// `display`.
[[nodiscard]] Result<SessionRow, sqlite::Error> row_meta_from(const sqlite::Statement& result);
// The same into `row`, whose fields of those columns are all overwritten (`body` and `display`
// are left as they are): a loop over many rows reads them all into one.
[[nodiscard]] Result<void, sqlite::Error> read_meta_columns(const sqlite::Statement& result,
                                                            SessionRow& row);
// Removes the session's row, its index text and its rewind points, all or none: inside a
// savepoint of the caller's transaction, or in an immediate transaction of its own. A missing
// session is no error. Whatever lives outside the database (snapshot folders) is for the caller
// to remove after the commit.
[[nodiscard]] Result<void, sqlite::Error> delete_session(sqlite::Connection& db,
                                                         std::string_view id);

// `store_meta` markers of one-off data jobs.
[[nodiscard]] Result<std::optional<std::string>, sqlite::Error> meta_get(sqlite::Connection& db,
                                                                         std::string_view key);
[[nodiscard]] Result<void, sqlite::Error> meta_set(sqlite::Connection& db, std::string_view key,
                                                   std::string_view value);

// The project folders that have sessions, sorted: a worktree session's `group_dir`, any other
// project session's `working_dir`.
[[nodiscard]] Result<std::vector<std::string>, sqlite::Error>
distinct_project_group_dirs(sqlite::Connection& db);

struct BodyRow {
  std::string id;
  std::string name;
  std::string body;
};
// (id, name, body) of every session, for rebuilding the search index.
[[nodiscard]] Result<std::vector<BodyRow>, sqlite::Error> all_bodies(sqlite::Connection& db);

// Milliseconds since the Unix epoch, rounded down; 0 for a time before the epoch.
[[nodiscard]] std::int64_t ms_since_epoch(std::chrono::system_clock::time_point time);
// ms_since_epoch of the wall clock now.
[[nodiscard]] std::int64_t now_ms();

// The list view of a row: the kind and mode read with their fall-backs, `plan_ready` and
// `is_worktree` derived.
[[nodiscard]] SessionMeta row_to_meta(const SessionRow& row);
// The same, the texts moved out of `row`.
[[nodiscard]] SessionMeta row_to_meta(SessionRow&& row);

// Writes a freshly built session (a new or forked one) with its search text and returns its list
// view. An id that already has a row is refused ("会话已存在"), never replaced. In plan mode the
// row starts at plan generation 1 with "accept_edits" as the mode to restore. Runs as one unit,
// like `write_session`.
[[nodiscard]] Result<SessionMeta, AppError>
store_new_session(sqlite::Connection& db, const StoredSession& session,
                  session_settings::SessionKind kind, std::optional<std::string> model,
                  session_settings::PermissionMode mode, std::optional<std::string> provider,
                  std::optional<std::string> group_dir, std::optional<std::string> project_id,
                  std::optional<AnchorTriple> anchor);

// The status a display message takes when its stored record has none: "completed", the status the
// writer gives a finished turn (a stored "complete" would match no status the front end knows).
[[nodiscard]] std::string_view default_display_status();

}  // namespace kelvane::session_store
