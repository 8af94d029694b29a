// The read-mostly statements over many sessions: the session lists (by folder, pinned, by kind, by
// project), the full-text search, the folder usage counts, moving a project's folder, and the two
// single-column updates of one row that run outside a transaction (the pin and the anchor triple).
//
// Lists and search select `META_COLUMNS` only, so no body or display sidecar is ever loaded for a
// list. Every list orders by `kListOrder`: pinned first (latest pin first), then most recently
// changed. User text reaches the statements only as bound values: a search of three characters or
// more as one FTS5 phrase, a shorter one as a LIKE pattern with `%`, `_` and `\` escaped.
//
//   VINTREL_TRY(std::vector<SessionRow> rows, session_store::list_pinned(db));
//   VINTREL_TRY(std::vector<SessionSearchRow> hits, session_store::search(db, "修复", 50, {}));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_settings/session_settings.h"
#include "app/session_store/rows.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/result.h"

#define KELVANE_SESSION_LIST_ORDER "pinned_at IS NULL ASC, pinned_at DESC, updated_at DESC"

namespace kelvane::session_store {

inline constexpr std::string_view kListOrder = KELVANE_SESSION_LIST_ORDER;
// Queries of fewer characters than this cannot use the trigram index and take the LIKE path.
inline constexpr std::size_t kMinMatchQueryChars = 3;

// Where a session of the folder list stands: its stored pin time (0 when unpinned) and update
// time, the view's own being clamped at 0.
struct ListPlace {
  std::int64_t pinned_at = 0;
  std::int64_t updated_at = 0;
};

// The folder list: the list views and, at the same positions, their places. The views are the
// answer as they stand, so they are kept in one vector that the caller can hand on unmoved; the
// places are what a merge or a sort looks at.
struct FolderListing {
  std::vector<SessionMeta> metas;
  std::vector<ListPlace> places;
};

// The sessions whose folder (`COALESCE(group_dir, working_dir)`, so a worktree session counts
// under its project folder) is exactly `folder`, in list order. Each row is read straight into
// its list view: a folder of ten thousand sessions holds no rows besides.
[[nodiscard]] Result<FolderListing, sqlite::Error> list_by_folder(sqlite::Connection& db,
                                                                  std::string_view folder);
[[nodiscard]] Result<std::vector<SessionRow>, sqlite::Error> list_pinned(sqlite::Connection& db);
[[nodiscard]] Result<std::vector<SessionRow>, sqlite::Error>
list_by_kind(sqlite::Connection& db, session_settings::SessionKind kind);
[[nodiscard]] Result<std::vector<SessionRow>, sqlite::Error>
list_by_project(sqlite::Connection& db, std::string_view project_id);
// The worktree sessions: the rows whose `group_dir` is set.
[[nodiscard]] Result<std::vector<SessionRow>, sqlite::Error>
list_worktree_rows(sqlite::Connection& db);

// The search hits of the query (without NUL bytes, trimmed; an empty one finds nothing without a
// statement), newest
// `updated_at` first, at most `limit`; with `folder`, only sessions whose own `working_dir` is it.
[[nodiscard]] Result<std::vector<SessionSearchRow>, sqlite::Error>
search(sqlite::Connection& db, std::string_view query, std::uint64_t limit,
       std::optional<std::string_view> folder);

// Sessions whose `working_dir` or `group_dir` is `folder` (as passed), of all projects or of one.
[[nodiscard]] Result<std::int64_t, sqlite::Error> count_sessions_using_dir(sqlite::Connection& db,
                                                                           std::string_view folder);
[[nodiscard]] Result<std::int64_t, sqlite::Error>
count_project_sessions_using_dir(sqlite::Connection& db, std::string_view project_id,
                                 std::string_view folder);

// Replaces `old_folder` by `new_folder` in `working_dir` and `group_dir` of the project's
// sessions; the bodies, the times and the search texts stay. Returns the number of rows changed.
[[nodiscard]] Result<std::int64_t, sqlite::Error> relocate_project_dir(sqlite::Connection& db,
                                                                       std::string_view project_id,
                                                                       std::string_view old_folder,
                                                                       std::string_view new_folder);

// Sets `pinned_at` (none unpins) and nothing else; false when no row has the id.
[[nodiscard]] Result<bool, sqlite::Error> set_pinned_at(sqlite::Connection& db, std::string_view id,
                                                        std::optional<std::int64_t> pinned_at);

// Sets the three anchor columns and nothing else (not `updated_at`, not the body).
[[nodiscard]] Result<void, sqlite::Error>
set_anchor_columns(sqlite::Connection& db, std::string_view id, const AnchorTriple& anchor);

// Marks the plan of the current plan generation as ready, when the session is in plan mode; a
// session in another mode, or none with the id, is left alone.
[[nodiscard]] Result<void, sqlite::Error> mark_plan_ready(sqlite::Connection& db,
                                                          std::string_view id);

// Takes the ready mark back from a plan-mode session that has one.
[[nodiscard]] Result<void, sqlite::Error> clear_plan_ready(sqlite::Connection& db,
                                                           std::string_view id);

// The session's indexed text in `sessions_fts`, or none.
[[nodiscard]] Result<std::optional<std::string>, sqlite::Error> indexed_text(sqlite::Connection& db,
                                                                             std::string_view id);

}  // namespace kelvane::session_store
