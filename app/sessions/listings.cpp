// SessionService: lists, search, folder counts and pins.
#include <algorithm>
#include <filesystem>
#include <numeric>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "app/session_store/database.h"
#include "app/session_store/listings.h"
#include "app/session_store/search_text.h"
#include "app/sessions/session_service.h"
#include "app/sessions/write_cycle.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {
namespace {

using vintrel::Err;

std::vector<SessionMeta> to_metas(const std::vector<SessionRow>& rows) {
  std::vector<SessionMeta> metas;
  metas.reserve(rows.size());
  for (const SessionRow& row : rows) metas.push_back(session_store::row_to_meta(row));
  return metas;
}

// Turns a store error into the `AppError` that the service methods return, so that their store
// calls can go straight into `VINTREL_TRY`. The result is taken by value and its content moved
// out, which spares a copy of long lists.
template <typename T>
Result<T, AppError> or_app_error(Result<T, sqlite::Error> result) {
  if (!result) return Err(database_error(result.error()));
  return std::move(result).value();
}

}  // namespace

// Joins the sessions found under up to two spellings of a folder into one list, without repeats,
// ordered by pin time and then by update time, latest first.
Result<std::vector<SessionMeta>, AppError>
SessionService::list_by_working_dir(std::string_view folder) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  // The folder as the caller spells it and as it resolves: sessions may have been stored under
  // either (a link opened once through its own path, once through its target).
  std::vector<std::string> folders{std::string(folder)};
  // A folder that no longer resolves, such as a deleted one, is not an error: its sessions are
  // still listed under the caller's spelling.
  std::error_code failed;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, failed);
  if (!failed) {
    std::string text = canonical.string();
    // A path may hold bytes that are not valid UTF-8, so it is made valid text before it is
    // compared and used in a query.
    if (!vintrel::utf8::is_valid(text)) text = vintrel::utf8::decode_lossy(text);
    // Asking for /w/link that points to /w/app gives two queries; asking for /w/app itself gives
    // one.
    if (text != folders.front()) folders.push_back(std::move(text));
  }

  // `metas` and `places` run in parallel: the place at an index belongs to the session at that
  // index. Whatever adds to one must add to the other, or the sort below would order the wrong
  // sessions.
  session_store::FolderListing listed;
  // One query yields each session once: its id is the table's key.
  VINTREL_TRY(listed, or_app_error(session_store::list_by_folder(db, folders.front())));
  if (folders.size() > 1) {
    std::set<std::string> seen;
    for (const SessionMeta& meta : listed.metas) seen.insert(meta.id);
    VINTREL_TRY(session_store::FolderListing found,
                or_app_error(session_store::list_by_folder(db, folders.back())));
    for (std::size_t at = 0; at < found.metas.size(); ++at) {
      // `insert` reports false for an id already present, so a session found by both queries is
      // kept once, from the first. The set holds its own copy of the id, which the move below does
      // not disturb.
      if (!seen.insert(found.metas[at].id).second) continue;
      listed.metas.push_back(std::move(found.metas[at]));
      listed.places.push_back(found.places[at]);
    }
  }
  // Update time counts only between equal pin times: pinned at 20 and updated at 5 comes before
  // pinned at 10 and updated at 90. The comparisons must stay strict, as the standard sorts
  // require an element not to come before itself.
  const auto before = [](const session_store::ListPlace& a, const session_store::ListPlace& b) {
    if (a.pinned_at != b.pinned_at) return a.pinned_at > b.pinned_at;
    return a.updated_at > b.updated_at;
  };
  // One folder's query yields the list order already (unless a stored pin time is not positive):
  // then sorting would leave every session where it is, and the views are the answer as read.
  if (std::is_sorted(listed.places.begin(), listed.places.end(), before)) {
    return std::move(listed.metas);
  }
  // The positions are sorted, not the sessions: each is a few hundred bytes to move.
  std::vector<std::size_t> order(listed.places.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // With equal pin times and update times 30, 50, 40, the positions 0, 1, 2 become 1, 2, 0. Being
  // stable, the sort leaves ties as found, with those of the first spelling ahead.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    return before(listed.places[left], listed.places[right]);
  });
  std::vector<SessionMeta> metas;
  metas.reserve(order.size());
  // Each position occurs once in `order`, so no session is moved from twice.
  for (const std::size_t at : order) metas.push_back(std::move(listed.metas[at]));
  return metas;
}

Result<std::vector<SessionMeta>, AppError> SessionService::list_pinned() const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(std::vector<SessionRow> rows, or_app_error(session_store::list_pinned(db)));
  return to_metas(rows);
}

Result<std::vector<SessionMeta>, AppError> SessionService::list_by_kind(SessionKind kind) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(std::vector<SessionRow> rows, or_app_error(session_store::list_by_kind(db, kind)));
  return to_metas(rows);
}

Result<std::vector<SessionMeta>, AppError>
SessionService::list_by_project(std::string_view project_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(std::vector<SessionRow> rows,
              or_app_error(session_store::list_by_project(db, project_id)));
  return to_metas(rows);
}

// Hits keep the order in which the store returns the rows. The limit and the optional folder are
// passed on unchanged, and the snippet is built from the text that comes with each row, using the
// same query.
Result<std::vector<SessionSearchHit>, AppError>
SessionService::search(std::string_view query, std::uint64_t limit,
                       std::optional<std::string_view> folder) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(std::vector<session_store::SessionSearchRow> rows,
              or_app_error(session_store::search(db, query, limit, folder)));
  std::vector<SessionSearchHit> hits;
  hits.reserve(rows.size());
  for (const session_store::SessionSearchRow& row : rows) {
    hits.push_back(
        {session_store::row_to_meta(row.row), session_store::build_match_snippet(row.text, query)});
  }
  return hits;
}

// Passes the folder on as spelled. Unlike `list_by_working_dir`, this method does not resolve
// links to look under a second spelling.
Result<std::int64_t, AppError>
SessionService::count_sessions_using_dir(std::string_view folder) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  return or_app_error(session_store::count_sessions_using_dir(db, folder));
}

Result<std::int64_t, AppError>
SessionService::count_project_sessions_using_dir(std::string_view project_id,
                                                 std::string_view folder) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  return or_app_error(session_store::count_project_sessions_using_dir(db, project_id, folder));
}

// Neither folder is resolved or checked for existence here, so the caller has to pass the paths in
// the form it wants matched and stored.
Result<std::int64_t, AppError>
SessionService::relocate_project_dir(std::string_view project_id, std::string_view old_folder,
                                     std::string_view new_folder) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  return or_app_error(session_store::relocate_project_dir(db, project_id, old_folder, new_folder));
}

Result<SessionMeta, AppError> SessionService::set_pinned(std::string_view session_id,
                                                         bool pinned) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  // Left empty, it removes the pin. Pinning again passes a fresh time, which moves the session
  // ahead of older pins in `list_by_working_dir`.
  std::optional<std::int64_t> pinned_at;
  if (pinned) pinned_at = session_store::ms_since_epoch(clock_->wall_now());
  VINTREL_TRY(const bool changed,
              or_app_error(session_store::set_pinned_at(db, session_id, pinned_at)));
  // No changed row means that no session has this id, so the caller gets a refusal instead of a
  // silent success.
  if (!changed) return Err(AppError::msg(kSessionNotFound));
  VINTREL_TRY(SessionRow row, load_row(db, session_id));
  return session_store::row_to_meta(row);
}

}  // namespace kelvane::sessions
