/*
 * Answers questions over many sessions with one prepared statement per call and makes a few narrow
 * updates that leave the session body alone. The list functions pass a condition to a shared
 * SELECT text, bind at most one value and let a common loop turn each step into a row. Search
 * picks one of four fixed statements by query length and folder. Column values are read by
 * position through the readers of rows.h, so each SELECT here has to keep the column order those
 * readers expect. Errors from prepare, bind, step or read end the call at once and are passed to
 * the caller.
 */
#include "app/session_store/listings.h"

#include <limits>
#include <utility>

#include "app/sqlite/query_text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_store {
namespace {

// The order is a contract with read_meta_columns: positions 0 to 11 are id to reasoning_effort, 12
// to 20 are group_dir to anchor_descriptor_hash. The `s.` prefix is needed because the joined
// index table has an `id` too, which would make a bare name ambiguous.
#define KELVANE_SEARCH_COLUMNS                                                                     \
  "s.id, s.kind, s.working_dir, s.name, s.created_at, s.updated_at, s.pinned_at, "                 \
  "s.message_count, s.model, s.permission, s.provider, s.reasoning_effort, s.group_dir, "          \
  "s.permission_before_plan, s.plan_generation, s.plan_ready_generation, s.project_id, s.expert, " \
  "s.anchor_capability_id, s.anchor_plugin_version, s.anchor_descriptor_hash"
// The indexed text comes right after the 21 session columns, at position 21, where search reads it
// through kMetaColumnCount. The inner join drops a session without index text, and index text
// without a session.
#define KELVANE_SEARCH_FROM                                                                        \
  "SELECT " KELVANE_SEARCH_COLUMNS ", f.text FROM sessions s JOIN sessions_fts f ON f.id = s.id "  \
  "WHERE "
// The doubled backslash is C++ spelling; SQLite sees a single one as the escape character.
#define KELVANE_SEARCH_LIKE "f.text LIKE ?1 ESCAPE '\\'"
#define KELVANE_SEARCH_MATCH "f.text MATCH ?1"
// The folder takes the highest number so that ?1 and ?2 mean the same in all four statements.
#define KELVANE_SEARCH_FOLDER " AND s.working_dir = ?3"
// Pins play no part in the order of search hits, unlike in the lists.
#define KELVANE_SEARCH_END " ORDER BY s.updated_at DESC LIMIT ?2"

// The ESCAPE clause is what makes a short pattern work on the trigram table: without it SQLite
// hands the LIKE to the trigram index, which finds nothing for fewer than three characters.
constexpr sqlite::Sql kSearchLike = KELVANE_SEARCH_FROM KELVANE_SEARCH_LIKE KELVANE_SEARCH_END;
constexpr sqlite::Sql kSearchLikeInFolder =
    KELVANE_SEARCH_FROM KELVANE_SEARCH_LIKE KELVANE_SEARCH_FOLDER KELVANE_SEARCH_END;
constexpr sqlite::Sql kSearchMatch = KELVANE_SEARCH_FROM KELVANE_SEARCH_MATCH KELVANE_SEARCH_END;
constexpr sqlite::Sql kSearchMatchInFolder =
    KELVANE_SEARCH_FROM KELVANE_SEARCH_MATCH KELVANE_SEARCH_FOLDER KELVANE_SEARCH_END;

// The condition is joined by literal concatenation at compile time, so it must be a string
// literal; run-time values can only come in through placeholders.
#define KELVANE_LIST(where)                                                                        \
  "SELECT " KELVANE_SESSION_META_COLUMNS " FROM sessions WHERE " where                             \
  " ORDER BY " KELVANE_SESSION_LIST_ORDER

// A session's folder: a worktree session counts under its project folder.
#define KELVANE_IN_FOLDER "COALESCE(group_dir, working_dir) = ?1"

// Steps a statement whose values are already bound until it has no more rows. An error in a later
// row drops the rows collected so far, so a caller gets the full list or an error.
Result<std::vector<SessionRow>, sqlite::Error> collect_rows(sqlite::Statement& select) {
  std::vector<SessionRow> rows;
  while (true) {
    VINTREL_TRY(const bool more, select.step());
    if (!more) return rows;
    VINTREL_TRY(SessionRow row, row_meta_from(select));
    rows.push_back(std::move(row));
  }
}

// `bound` must be given exactly when the statement has a ?1. SQLite treats a placeholder left
// unbound as NULL, and a comparison with NULL matches no row, so a forgotten value would look like
// an empty list.
Result<std::vector<SessionRow>, sqlite::Error>
list_with_text(sqlite::Connection& db, sqlite::Sql sql, std::optional<std::string_view> bound) {
  VINTREL_TRY(sqlite::Statement select, db.prepare(sql));
  if (bound) VINTREL_TRY_VOID(select.bind_text(1, *bound));
  return collect_rows(select);
}

Result<std::int64_t, sqlite::Error> single_int(sqlite::Statement& select) {
  VINTREL_TRY(const bool found, select.step());
  if (!found) return std::int64_t{0};
  return select.int_at(0);
}

// Runs an update of one session (?1) that applies only while it is in plan mode (?2).
Result<void, sqlite::Error> run_in_plan_mode(sqlite::Connection& db, sqlite::Sql sql,
                                             std::string_view id) {
  VINTREL_TRY(sqlite::Statement update, db.prepare(sql));
  VINTREL_TRY_VOID(update.bind_text(1, id));
  // Both callers must use ?2 for the mode. The text comes from the same function that
  // store_new_session uses to fill `permission`, so the comparison follows the stored spelling.
  VINTREL_TRY_VOID(update.bind_text(
      2, session_settings::permission_mode_text(session_settings::PermissionMode::Plan)));
  return update.run();
}

}  // namespace

Result<FolderListing, sqlite::Error> list_by_folder(sqlite::Connection& db,
                                                    std::string_view folder) {
  // The views are counted first (on the list index, without a sort) so that their vector is
  // made once: grown as the rows come, a list of ten thousand spent a third of its time moving
  // views into ever larger vectors and faulting in their fresh pages. A count that has changed by
  // the select is only a worse guess.
  VINTREL_TRY(sqlite::Statement count,
              db.prepare("SELECT count(*) FROM sessions WHERE " KELVANE_IN_FOLDER));
  VINTREL_TRY_VOID(count.bind_text(1, folder));
  VINTREL_TRY(const std::int64_t expected, single_int(count));
  VINTREL_TRY(sqlite::Statement select, db.prepare(KELVANE_LIST(KELVANE_IN_FOLDER)));
  VINTREL_TRY_VOID(select.bind_text(1, folder));
  FolderListing listed;
  // Only capacity is set here; the vectors still grow by push_back, so a wrong guess cannot change
  // the result.
  listed.metas.reserve(static_cast<std::size_t>(expected));
  listed.places.reserve(static_cast<std::size_t>(expected));
  SessionRow row;  // one for every row: its texts are moved on into the views
  while (true) {
    VINTREL_TRY(const bool more, select.step());
    if (!more) return listed;
    // The reader assigns every list column, NULL ones included, so nothing from the previous
    // session, nor a moved-out text, carries over into this one.
    VINTREL_TRY_VOID(read_meta_columns(select, row));
    // The place keeps the raw numbers: a stored `updated_at` of -5 stays -5 here but is 0 in the
    // view. Both vectors get one entry per row, which keeps their positions paired.
    listed.places.push_back({row.pinned_at.value_or(0), row.updated_at});
    listed.metas.push_back(row_to_meta(std::move(row)));
  }
}

Result<std::vector<SessionRow>, sqlite::Error> list_pinned(sqlite::Connection& db) {
  return list_with_text(db, KELVANE_LIST("pinned_at IS NOT NULL"), std::nullopt);
}

Result<std::vector<SessionRow>, sqlite::Error> list_by_kind(sqlite::Connection& db,
                                                            session_settings::SessionKind kind) {
  // The bound text has to equal what was stored in `kind`; store_new_session writes it with the
  // same function.
  return list_with_text(db, KELVANE_LIST("kind = ?1"), session_settings::session_kind_text(kind));
}

Result<std::vector<SessionRow>, sqlite::Error> list_by_project(sqlite::Connection& db,
                                                               std::string_view project_id) {
  return list_with_text(db, KELVANE_LIST("project_id = ?1"), project_id);
}

Result<std::vector<SessionRow>, sqlite::Error> list_worktree_rows(sqlite::Connection& db) {
  // The same test that sets `is_worktree` in the list view, so an empty but non-NULL `group_dir`
  // counts as well.
  return list_with_text(db, KELVANE_LIST("group_dir IS NOT NULL"), std::nullopt);
}

Result<std::vector<SessionSearchRow>, sqlite::Error>
search(sqlite::Connection& db, std::string_view query, std::uint64_t limit,
       std::optional<std::string_view> folder) {
  // SQLite reads MATCH and LIKE operands up to the first NUL: one inside the query would cut
  // it short, so the query is searched without them, and its length counted without them too.
  std::string text(query);
  // Has to come before the trim: a query of a space, a NUL and a space becomes two spaces and then
  // nothing, while trimming first could leave the NUL's neighbours in place.
  std::erase(text, '\0');
  const std::string_view trimmed = vintrel::utf8::trim(text);
  std::vector<SessionSearchRow> hits;
  if (trimmed.empty()) return hits;

  // Characters are counted, not bytes: "修复" is six bytes in UTF-8 but two characters, so it takes
  // the LIKE path. A byte count would send it to MATCH, where the trigram index has nothing for
  // it.
  const bool short_query = vintrel::utf8::char_count(trimmed) < kMinMatchQueryChars;
  const sqlite::Sql sql = short_query ? (folder ? kSearchLikeInFolder : kSearchLike)
                                      : (folder ? kSearchMatchInFolder : kSearchMatch);
  VINTREL_TRY(sqlite::Statement select, db.prepare(sql));
  // The operand must be of the same kind as the statement chosen above, so both hang on
  // `short_query`: a LIKE pattern given to MATCH would be read as FTS5 query syntax.
  VINTREL_TRY_VOID(select.bind_text(1, short_query ? sqlite::like_contains_pattern(trimmed)
                                                   : sqlite::fts5_phrase(trimmed)));
  // A limit beyond SQLite's integers means "no limit"; -1 says so to SQLite.
  const std::int64_t bound_limit =
      limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? -1
          : static_cast<std::int64_t>(limit);
  // A limit of 0 is passed on as 0, which gives no hits; 2^63 is the first value that becomes -1.
  VINTREL_TRY_VOID(select.bind_int(2, bound_limit));
  // Only the folder statements have a ?3, and SQLite refuses to bind a placeholder number that a
  // statement lacks.
  if (folder) VINTREL_TRY_VOID(select.bind_text(3, *folder));
  while (true) {
    VINTREL_TRY(const bool more, select.step());
    if (!more) return hits;
    SessionSearchRow hit;
    VINTREL_TRY(hit.row, row_meta_from(select));
    VINTREL_TRY(hit.text, select.text_at(kMetaColumnCount));
    hits.push_back(std::move(hit));
  }
}

Result<std::int64_t, sqlite::Error> count_sessions_using_dir(sqlite::Connection& db,
                                                             std::string_view folder) {
  // One row test with OR, so a session with the folder in both columns counts once.
  VINTREL_TRY(sqlite::Statement select,
              db.prepare("SELECT COUNT(*) FROM sessions WHERE working_dir = ?1 OR group_dir = ?1"));
  VINTREL_TRY_VOID(select.bind_text(1, folder));
  return single_int(select);
}

Result<std::int64_t, sqlite::Error> count_project_sessions_using_dir(sqlite::Connection& db,
                                                                     std::string_view project_id,
                                                                     std::string_view folder) {
  // The parentheses matter: AND binds tighter than OR, so without them a `group_dir` match in
  // other projects would be counted too.
  VINTREL_TRY(sqlite::Statement select,
              db.prepare("SELECT COUNT(*) FROM sessions WHERE project_id = ?1 AND "
                         "(working_dir = ?2 OR group_dir = ?2)"));
  VINTREL_TRY_VOID(select.bind_text(1, project_id));
  VINTREL_TRY_VOID(select.bind_text(2, folder));
  return single_int(select);
}

Result<std::int64_t, sqlite::Error> relocate_project_dir(sqlite::Connection& db,
                                                         std::string_view project_id,
                                                         std::string_view old_folder,
                                                         std::string_view new_folder) {
  // Each column is tested by itself. With old folder /a and new folder /b, a row with
  // `working_dir` /a-wt and `group_dir` /a keeps the first and gets /b for the second. A NULL
  // `group_dir` falls to ELSE and stays NULL. Matches are exact, so /a/sub is not moved along.
  VINTREL_TRY(sqlite::Statement update,
              db.prepare("UPDATE sessions SET "
                         "working_dir = CASE WHEN working_dir = ?2 THEN ?3 ELSE working_dir END, "
                         "group_dir = CASE WHEN group_dir = ?2 THEN ?3 ELSE group_dir END "
                         "WHERE project_id = ?1 AND (working_dir = ?2 OR group_dir = ?2)"));
  VINTREL_TRY_VOID(update.bind_text(1, project_id));
  VINTREL_TRY_VOID(update.bind_text(2, old_folder));
  VINTREL_TRY_VOID(update.bind_text(3, new_folder));
  VINTREL_TRY_VOID(update.run());
  // Read straight after the update, before another statement can change the count. It counts rows,
  // not columns: a row with both folders replaced adds one.
  return db.changes();
}

Result<bool, sqlite::Error> set_pinned_at(sqlite::Connection& db, std::string_view id,
                                          std::optional<std::int64_t> pinned_at) {
  VINTREL_TRY(sqlite::Statement update,
              db.prepare("UPDATE sessions SET pinned_at = ?2 WHERE id = ?1"));
  VINTREL_TRY_VOID(update.bind_text(1, id));
  VINTREL_TRY_VOID(update.bind_int_or_null(2, pinned_at));
  VINTREL_TRY_VOID(update.run());
  // SQLite counts a matched row even if the new value equals the old one, so pinning twice with
  // the same time still gives true.
  return db.changes() > 0;
}

Result<void, sqlite::Error> set_anchor_columns(sqlite::Connection& db, std::string_view id,
                                               const AnchorTriple& anchor) {
  // The three columns go into one statement so that no reader meets half a triple. An unknown id
  // matches no row and is still a success.
  VINTREL_TRY(sqlite::Statement update,
              db.prepare("UPDATE sessions SET anchor_capability_id = ?2, "
                         "anchor_plugin_version = ?3, anchor_descriptor_hash = ?4 WHERE id = ?1"));
  VINTREL_TRY_VOID(update.bind_text(1, id));
  VINTREL_TRY_VOID(update.bind_text(2, anchor.capability_id));
  VINTREL_TRY_VOID(update.bind_text(3, anchor.plugin_version));
  VINTREL_TRY_VOID(update.bind_text(4, anchor.descriptor_hash));
  return update.run();
}

Result<void, sqlite::Error> mark_plan_ready(sqlite::Connection& db, std::string_view id) {
  // The mark is a copy of the generation number, not a flag. At generation 3 it becomes 3, and it
  // stops counting as soon as `plan_generation` moves on to 4. At generation 0 the copy is 0,
  // which meta_of does not take as ready.
  return run_in_plan_mode(db,
                          "UPDATE sessions SET plan_ready_generation = plan_generation "
                          "WHERE id = ?1 AND permission = ?2",
                          id);
}

Result<void, sqlite::Error> clear_plan_ready(sqlite::Connection& db, std::string_view id) {
  // Zero can stand for no mark because meta_of asks for a generation above 0. The last condition
  // spares the write when there is nothing to clear.
  return run_in_plan_mode(db,
                          "UPDATE sessions SET plan_ready_generation = 0 "
                          "WHERE id = ?1 AND permission = ?2 AND plan_ready_generation <> 0",
                          id);
}

Result<std::optional<std::string>, sqlite::Error> indexed_text(sqlite::Connection& db,
                                                               std::string_view id) {
  VINTREL_TRY(sqlite::Statement select, db.prepare("SELECT text FROM sessions_fts WHERE id = ?1"));
  VINTREL_TRY_VOID(select.bind_text(1, id));
  VINTREL_TRY(const bool found, select.step());
  // No index row gives none, while an index row with empty text gives an empty string; callers can
  // tell the two apart.
  if (!found) return std::optional<std::string>();
  VINTREL_TRY(std::string text, select.text_at(0));
  return std::optional<std::string>(std::move(text));
}

}  // namespace kelvane::session_store
