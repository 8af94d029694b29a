/*
 * Stores, reads and deletes whole sessions, and maps rows to the list views. Writes of an existing
 * session pass a guard on the stored body, then replace the row, and in write_session the search
 * text too, within one transaction. A new session takes a separate path that refuses a used id
 * instead of checking a body. Statements and readers agree on columns by number only, so a column
 * added or moved has to be changed in the column lists, the binds and the readers together.
 */
#include "app/session_store/rows.h"

#include <utility>

#include "app/session_store/body_decode.h"
#include "app/session_store/display_records.h"
#include "app/session_store/search_text.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/log.h"

namespace kelvane::session_store {
namespace {

using session_settings::PermissionMode;
using session_settings::SessionKind;

// REPLACE removes the old row and inserts a new one, so the given row must be complete: a field
// left unset is stored as unset, not kept from before.
constexpr sqlite::Sql kInsertOrReplaceRow =
    "INSERT OR REPLACE INTO sessions (" KELVANE_SESSION_ROW_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23)";
// A new session must not take the place of an existing one: the primary key refuses the id.
constexpr sqlite::Sql kInsertNewRow =
    "INSERT INTO sessions (" KELVANE_SESSION_ROW_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23)";
// Uses the same column list as the inserts, which ties placeholder n to result position n - 1:
// `body` is bound as ?13 and read at 12.
constexpr sqlite::Sql kSelectRow =
    "SELECT " KELVANE_SESSION_ROW_COLUMNS " FROM sessions WHERE id = ?1";

// Used both when the lookup finds the id and when the insert itself is refused, so callers see one
// message for either case.
constexpr vintrel::i18n::UiText kSessionExists{vintrel::i18n::TextKey::SessionExists};
// Stored as the mode before plan mode for a session that starts in plan mode and so has no earlier
// one.
constexpr std::string_view kPlanFallbackMode = "accept_edits";

// Serves both insert statements, which therefore need the same 23 placeholders in the same order.
// The `_or_null` binds keep an absent value as NULL; list queries depend on that, since they test
// `pinned_at` and `group_dir` for NULL.
Result<void, sqlite::Error> insert_row(sqlite::Connection& db, sqlite::Sql sql,
                                       const SessionRow& row) {
  VINTREL_TRY(sqlite::Statement insert, db.prepare(sql));
  VINTREL_TRY_VOID(insert.bind_text(1, row.id));
  VINTREL_TRY_VOID(insert.bind_text(2, row.kind));
  VINTREL_TRY_VOID(insert.bind_text(3, row.working_dir));
  VINTREL_TRY_VOID(insert.bind_text(4, row.name));
  VINTREL_TRY_VOID(insert.bind_int(5, row.created_at));
  VINTREL_TRY_VOID(insert.bind_int(6, row.updated_at));
  VINTREL_TRY_VOID(insert.bind_int_or_null(7, row.pinned_at));
  VINTREL_TRY_VOID(insert.bind_int(8, row.message_count));
  VINTREL_TRY_VOID(insert.bind_text_or_null(9, row.model));
  VINTREL_TRY_VOID(insert.bind_text(10, row.permission));
  VINTREL_TRY_VOID(insert.bind_text_or_null(11, row.provider));
  VINTREL_TRY_VOID(insert.bind_text_or_null(12, row.reasoning_effort));
  VINTREL_TRY_VOID(insert.bind_text(13, row.body));
  VINTREL_TRY_VOID(insert.bind_text_or_null(14, row.display));
  VINTREL_TRY_VOID(insert.bind_text_or_null(15, row.group_dir));
  VINTREL_TRY_VOID(insert.bind_text_or_null(16, row.permission_before_plan));
  VINTREL_TRY_VOID(insert.bind_int(17, row.plan_generation));
  VINTREL_TRY_VOID(insert.bind_int(18, row.plan_ready_generation));
  VINTREL_TRY_VOID(insert.bind_text_or_null(19, row.project_id));
  VINTREL_TRY_VOID(insert.bind_text_or_null(20, row.expert));
  VINTREL_TRY_VOID(insert.bind_text_or_null(21, row.anchor_capability_id));
  VINTREL_TRY_VOID(insert.bind_text_or_null(22, row.anchor_plugin_version));
  VINTREL_TRY_VOID(insert.bind_text_or_null(23, row.anchor_descriptor_hash));
  return insert.run();
}

// An id that matches nothing is a success, which lets delete_session run over tables that hold no
// row for the session.
Result<void, sqlite::Error> run_with_id(sqlite::Connection& db, sqlite::Sql sql,
                                        std::string_view id) {
  VINTREL_TRY(sqlite::Statement statement, db.prepare(sql));
  VINTREL_TRY_VOID(statement.bind_text(1, id));
  return statement.run();
}

// Columns 0 to 11 are the same in both lists.
Result<void, sqlite::Error> read_leading_columns(const sqlite::Statement& r, SessionRow& row) {
  // Columns that may be NULL go through the optional readers, matching the `_or_null` binds in
  // insert_row. A failure part way leaves the row partly filled, so callers drop it.
  VINTREL_TRY(row.id, r.text_at(0));
  VINTREL_TRY(row.kind, r.text_at(1));
  VINTREL_TRY(row.working_dir, r.text_at(2));
  VINTREL_TRY(row.name, r.text_at(3));
  VINTREL_TRY(row.created_at, r.int_at(4));
  VINTREL_TRY(row.updated_at, r.int_at(5));
  VINTREL_TRY(row.pinned_at, r.optional_int_at(6));
  VINTREL_TRY(row.message_count, r.int_at(7));
  VINTREL_TRY(row.model, r.optional_text_at(8));
  VINTREL_TRY(row.permission, r.text_at(9));
  VINTREL_TRY(row.provider, r.optional_text_at(10));
  VINTREL_TRY(row.reasoning_effort, r.optional_text_at(11));
  return {};
}

// The nine columns after `body` and `display`, starting at `first`.
Result<void, sqlite::Error> read_trailing_columns(const sqlite::Statement& r, int first,
                                                  SessionRow& row) {
  // `first` is 14 in a full row and 12 in a list row, where `body` and `display` are absent; the
  // last column read is then 22 or 20.
  VINTREL_TRY(row.group_dir, r.optional_text_at(first));
  VINTREL_TRY(row.permission_before_plan, r.optional_text_at(first + 1));
  VINTREL_TRY(row.plan_generation, r.int_at(first + 2));
  VINTREL_TRY(row.plan_ready_generation, r.int_at(first + 3));
  VINTREL_TRY(row.project_id, r.optional_text_at(first + 4));
  VINTREL_TRY(row.expert, r.optional_text_at(first + 5));
  VINTREL_TRY(row.anchor_capability_id, r.optional_text_at(first + 6));
  VINTREL_TRY(row.anchor_plugin_version, r.optional_text_at(first + 7));
  VINTREL_TRY(row.anchor_descriptor_hash, r.optional_text_at(first + 8));
  return {};
}

// The guard of every body write: the one place that decides whether a stored body may be
// replaced, so that no operation (load, heal, start, cut, fork, rename, save, and those still to
// come) can overwrite a conversation it could not read. Runs inside the writer's transaction, so
// the body checked is the body replaced.
Result<void, sqlite::Error> check_body_replaceable(sqlite::Connection& db, const SessionRow& row) {
  VINTREL_TRY(sqlite::Statement select, db.prepare("SELECT body FROM sessions WHERE id = ?1"));
  VINTREL_TRY_VOID(select.bind_text(1, row.id));
  VINTREL_TRY(const bool found, select.step());
  // No stored row means there is no conversation to lose, so the write may go on.
  if (!found) return {};
  SessionRow stored;
  stored.id = row.id;
  VINTREL_TRY(stored.body, select.text_at(0));
  // An unchanged body passes without being parsed. This is cheaper, and it lets other columns of a
  // session be written even when its body cannot be read.
  if (stored.body == row.body) return {};
  // Only the id and the body are filled in, so the decision rests on the stored body and not on
  // its other columns.
  const BodyDecode read = parse_stored_session(stored);
  if (read.clean()) return {};
  vintrel::log::line("sessions", "refusing to overwrite the body of session " + row.id +
                                     ", which does not read cleanly: " + *read.problem);
  // Kind, code 0 and message together are what is_unread_body_refusal recognises; changing one
  // here needs the same change there.
  return Err(sqlite::Error{sqlite::ErrorKind::Constraint, 0, std::string(kUnreadBodyRefusal)});
}

// A plain cast would turn -5 into 18446744073709551611, a time far in the future, so negative
// numbers become 0.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

Result<void, sqlite::Error> replace_index_text(sqlite::Connection& db, std::string_view id,
                                               std::string_view search_text) {
  // An FTS5 table has no unique key on `id`, so an insert alone would leave two texts and the join
  // in search would return the session twice. Run this inside a transaction, as the callers here
  // do, or a failed insert leaves the session without index text.
  VINTREL_TRY(sqlite::Statement remove, db.prepare("DELETE FROM sessions_fts WHERE id = ?1"));
  VINTREL_TRY_VOID(remove.bind_text(1, id));
  VINTREL_TRY_VOID(remove.run());
  VINTREL_TRY(sqlite::Statement insert,
              db.prepare("INSERT INTO sessions_fts (id, text) VALUES (?1, ?2)"));
  VINTREL_TRY_VOID(insert.bind_text(1, id));
  VINTREL_TRY_VOID(insert.bind_text(2, search_text));
  return insert.run();
}

Result<void, sqlite::Error> write_session(sqlite::Connection& db, const SessionRow& row,
                                          std::string_view search_text) {
  // The nesting form lets a caller that already has a transaction open include this write in it.
  // Every failure below returns before the commit, so row and index text change together.
  VINTREL_TRY(sqlite::Transaction tx, sqlite::Transaction::begin_or_nest(db));
  VINTREL_TRY_VOID(check_body_replaceable(db, row));
  VINTREL_TRY_VOID(insert_row(db, kInsertOrReplaceRow, row));
  VINTREL_TRY_VOID(replace_index_text(db, row.id, search_text));
  return tx.commit();
}

Result<void, sqlite::Error> write_row(sqlite::Connection& db, const SessionRow& row) {
  // The check and the write as one unit, or another writer could replace the body in between.
  VINTREL_TRY(sqlite::Transaction tx, sqlite::Transaction::begin_or_nest(db));
  VINTREL_TRY_VOID(check_body_replaceable(db, row));
  // Only the row is written. A caller that changes the name or the messages needs write_session
  // instead, or search goes on matching the old text.
  VINTREL_TRY_VOID(insert_row(db, kInsertOrReplaceRow, row));
  return tx.commit();
}

bool is_unread_body_refusal(const sqlite::Error& error) {
  // Code 0 sets this refusal apart from constraint errors reported by SQLite itself, whose result
  // codes are not 0.
  return error.kind == sqlite::ErrorKind::Constraint && error.code == 0 &&
         error.message == kUnreadBodyRefusal;
}

Result<std::optional<SessionRow>, sqlite::Error> get_row(sqlite::Connection& db,
                                                         std::string_view id) {
  VINTREL_TRY(sqlite::Statement select, db.prepare(kSelectRow));
  VINTREL_TRY_VOID(select.bind_text(1, id));
  VINTREL_TRY(const bool found, select.step());
  // A missing session is an empty optional, not an error; store_new_session relies on this to tell
  // a free id from a failed lookup.
  if (!found) return std::optional<SessionRow>();
  VINTREL_TRY(SessionRow row, row_from(select));
  return std::optional<SessionRow>(std::move(row));
}

Result<SessionRow, sqlite::Error> row_from(const sqlite::Statement& result) {
  SessionRow row;
  VINTREL_TRY_VOID(read_leading_columns(result, row));
  // For results of the full column list only: 0 to 11 are the leading columns, `body` and
  // `display` sit at 12 and 13, and the rest starts at 14.
  VINTREL_TRY(row.body, result.text_at(12));
  VINTREL_TRY(row.display, result.optional_text_at(13));
  VINTREL_TRY_VOID(read_trailing_columns(result, 14, row));
  return row;
}

// The row comes back without body and display, so it is for reading only. Handed to write_row, it
// would replace a stored body that reads cleanly with an empty one, since the guard looks at the
// old body and not at the new.
Result<SessionRow, sqlite::Error> row_meta_from(const sqlite::Statement& result) {
  SessionRow row;
  VINTREL_TRY_VOID(read_meta_columns(result, row));
  return row;
}

// Fills a row owned by the caller, so a long list can reuse one. `body` and `display` are not
// touched and keep what they held.
Result<void, sqlite::Error> read_meta_columns(const sqlite::Statement& result, SessionRow& row) {
  VINTREL_TRY_VOID(read_leading_columns(result, row));
  return read_trailing_columns(result, 12, row);
}

Result<void, sqlite::Error> delete_session(sqlite::Connection& db, std::string_view id) {
  // One transaction keeps search texts and rewind points from outliving their session. The body
  // guard is not asked, so a session whose body cannot be read can still be deleted.
  VINTREL_TRY(sqlite::Transaction tx, sqlite::Transaction::begin_or_nest(db));
  VINTREL_TRY_VOID(run_with_id(db, "DELETE FROM sessions WHERE id = ?1", id));
  VINTREL_TRY_VOID(run_with_id(db, "DELETE FROM sessions_fts WHERE id = ?1", id));
  VINTREL_TRY_VOID(run_with_id(db, "DELETE FROM session_rewind_points WHERE session_id = ?1", id));
  return tx.commit();
}

Result<std::optional<std::string>, sqlite::Error> meta_get(sqlite::Connection& db,
                                                           std::string_view key) {
  VINTREL_TRY(sqlite::Statement select, db.prepare("SELECT value FROM store_meta WHERE key = ?1"));
  VINTREL_TRY_VOID(select.bind_text(1, key));
  VINTREL_TRY(const bool found, select.step());
  // An absent key gives none, which differs from a key stored with an empty value.
  if (!found) return std::optional<std::string>();
  VINTREL_TRY(std::string value, select.text_at(0));
  return std::optional<std::string>(std::move(value));
}

Result<void, sqlite::Error> meta_set(sqlite::Connection& db, std::string_view key,
                                     std::string_view value) {
  // One statement covers both new and known keys, so no lookup is needed first. ON CONFLICT
  // requires a unique constraint on `key`; `excluded.value` is the value that was to be inserted.
  VINTREL_TRY(sqlite::Statement upsert,
              db.prepare("INSERT INTO store_meta (key, value) VALUES (?1, ?2) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  VINTREL_TRY_VOID(upsert.bind_text(1, key));
  VINTREL_TRY_VOID(upsert.bind_text(2, value));
  return upsert.run();
}

Result<std::vector<std::string>, sqlite::Error>
distinct_project_group_dirs(sqlite::Connection& db) {
  // DISTINCT works on the combined folder: a session in /p and a worktree session in /p-wt with
  // `group_dir` /p give a single /p. `ORDER BY 1` sorts by that result column. The literal must
  // stay equal to the kind text stored for project sessions.
  VINTREL_TRY(sqlite::Statement select,
              db.prepare("SELECT DISTINCT COALESCE(group_dir, working_dir) FROM sessions "
                         "WHERE kind = 'project' ORDER BY 1"));
  std::vector<std::string> dirs;
  while (true) {
    VINTREL_TRY(const bool row, select.step());
    if (!row) return dirs;
    VINTREL_TRY(std::string dir, select.text_at(0));
    dirs.push_back(std::move(dir));
  }
}

Result<std::vector<BodyRow>, sqlite::Error> all_bodies(sqlite::Connection& db) {
  // Holds all bodies in memory at once, so the cost grows with the whole store. There is no ORDER
  // BY, so callers must not count on an order.
  VINTREL_TRY(sqlite::Statement select, db.prepare("SELECT id, name, body FROM sessions"));
  std::vector<BodyRow> rows;
  while (true) {
    VINTREL_TRY(const bool row, select.step());
    if (!row) return rows;
    BodyRow body;
    VINTREL_TRY(body.id, select.text_at(0));
    VINTREL_TRY(body.name, select.text_at(1));
    VINTREL_TRY(body.body, select.text_at(2));
    rows.push_back(std::move(body));
  }
}

std::int64_t ms_since_epoch(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Times before the epoch become 0, in line with the clamping in the list view. Later ones are
  // cut, not rounded: 1999 microseconds give 1.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t now_ms() {
  return ms_since_epoch(std::chrono::system_clock::now());
}

namespace {

// Both readings of a row in one place: `Row` is `const SessionRow&` (the texts are copied) or
// `SessionRow` (they are moved out of it).
template <typename Row>
SessionMeta meta_of(Row&& row) {
  SessionMeta meta;
  meta.kind = session_settings::session_kind_from_text(row.kind);
  meta.permission_mode = session_settings::permission_mode_from_text(row.permission);
  // Ready means the mark belongs to the current generation: 2 and 2 is ready, 3 and 2 is a mark of
  // an older plan, and 0 and 0 is a session that never had a plan generation.
  meta.plan_ready = row.plan_generation == row.plan_ready_generation && row.plan_generation > 0;
  meta.is_worktree = row.group_dir.has_value();
  meta.created_at = non_negative(row.created_at);
  meta.updated_at = non_negative(row.updated_at);
  // An absent pin stays absent, so unpinned and pinned at 0 remain different in the view.
  if (row.pinned_at) meta.pinned_at = non_negative(*row.pinned_at);
  meta.message_count = non_negative(row.message_count);
  // Forwarding the same row again and again works because each line takes another member. Using
  // one member twice would read a text already moved out when `Row` is `SessionRow`.
  meta.id = std::forward<Row>(row).id;
  meta.name = std::forward<Row>(row).name;
  meta.working_dir = std::forward<Row>(row).working_dir;
  meta.model = std::forward<Row>(row).model;
  meta.provider = std::forward<Row>(row).provider;
  meta.reasoning_effort = std::forward<Row>(row).reasoning_effort;
  meta.group_dir = std::forward<Row>(row).group_dir;
  meta.project_id = std::forward<Row>(row).project_id;
  meta.expert = std::forward<Row>(row).expert;
  meta.anchor_capability_id = std::forward<Row>(row).anchor_capability_id;
  meta.anchor_plugin_version = std::forward<Row>(row).anchor_plugin_version;
  meta.anchor_descriptor_hash = std::forward<Row>(row).anchor_descriptor_hash;
  return meta;
}

}  // namespace

// Here `Row` is deduced as `const SessionRow&`, so each text is copied and the caller's row stays
// usable.
SessionMeta row_to_meta(const SessionRow& row) {
  return meta_of(row);
}

SessionMeta row_to_meta(SessionRow&& row) {
  // The named parameter is an lvalue, so without std::move this would choose the copying form.
  return meta_of(std::move(row));
}

Result<SessionMeta, AppError>
store_new_session(sqlite::Connection& db, const StoredSession& session, SessionKind kind,
                  std::optional<std::string> model, PermissionMode mode,
                  std::optional<std::string> provider, std::optional<std::string> group_dir,
                  std::optional<std::string> project_id, std::optional<AnchorTriple> anchor) {
  auto as_app_error = [](const sqlite::Error& error) {
    return AppError::msg(error.message);
  };

  // Opened before the lookup so that the check, the row and the index text form one unit; each
  // error return below leaves without a commit.
  auto tx = sqlite::Transaction::begin_or_nest(db);
  if (!tx) return Err(as_app_error(tx.error()));
  auto existing = get_row(db, session.id);
  if (!existing) return Err(as_app_error(existing.error()));
  // The lookup gives the clear message in the ordinary case; the primary key still guards the
  // insert below.
  if (*existing) return Err(AppError::msg(std::string(kSessionExists)));

  SessionRow row;
  row.id = session.id;
  row.kind = std::string(session_settings::session_kind_text(kind));
  row.working_dir = session.working_dir;
  row.name = session.name;
  // Times beyond the signed range cannot be stored; they do not occur for wall-clock times.
  row.created_at = static_cast<std::int64_t>(session.created_at);
  row.updated_at = static_cast<std::int64_t>(session.updated_at);
  // The count comes from the messages at hand and is stored beside the body, so lists can show it
  // without loading a body.
  row.message_count = static_cast<std::int64_t>(session.messages.size());
  row.model = std::move(model);
  row.permission = std::string(session_settings::permission_mode_text(mode));
  row.provider = std::move(provider);
  row.body = to_body(session);
  row.group_dir = std::move(group_dir);
  row.project_id = std::move(project_id);
  // Either all three anchor columns are filled or all three stay NULL.
  if (anchor) {
    row.anchor_capability_id = std::move(anchor->capability_id);
    row.anchor_plugin_version = std::move(anchor->plugin_version);
    row.anchor_descriptor_hash = std::move(anchor->descriptor_hash);
  }
  // A session born in plan mode needs generation 1, because generation 0 can never be ready. Its
  // ready mark is not set here; a later mark_plan_ready copies the 1, and the two then match.
  if (mode == PermissionMode::Plan && row.plan_generation == 0) {
    row.plan_generation = 1;
    if (!row.permission_before_plan) row.permission_before_plan = std::string(kPlanFallbackMode);
  }

  if (auto inserted = insert_row(db, kInsertNewRow, row); !inserted) {
    // A constraint failure is reported as an existing session; other kinds keep SQLite's own
    // message.
    if (inserted.error().kind == sqlite::ErrorKind::Constraint) {
      return Err(AppError::msg(std::string(kSessionExists)));
    }
    return Err(as_app_error(inserted.error()));
  }
  // Built from the same name and messages as the row, and written before the commit, so a new
  // session is searchable as soon as it exists.
  const std::string search_text = build_search_text(session.name, session.messages);
  if (auto indexed = replace_index_text(db, row.id, search_text); !indexed) {
    return Err(as_app_error(indexed.error()));
  }
  if (auto committed = tx->commit(); !committed) return Err(as_app_error(committed.error()));
  // The view is made from the stored row and not from the arguments, so it follows the same rules
  // as one read back for a list.
  return row_to_meta(row);
}

std::string_view default_display_status() {
  return kCompletedDisplayStatus;
}

}  // namespace kelvane::session_store
