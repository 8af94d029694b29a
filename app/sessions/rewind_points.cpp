// SessionService: the session store's side of the rewind-point ledger.
#include <set>
#include <string>
#include <utility>

#include "app/session_store/database.h"
#include "app/sessions/rewind_ledger.h"
#include "app/sessions/rewind_listing.h"
#include "app/sessions/rewind_store.h"
#include "app/sessions/session_service.h"
#include "app/sessions/write_cycle.h"

namespace kelvane::sessions {
namespace {

using vintrel::Err;

}  // namespace

// Writes the bare form of a point: no before tree, no after tree and an empty file array. Such a
// point shows in the rewind list with `has_code` false, and the retention of the store passes over
// it.
Result<void, AppError> SessionService::record_rewind_point(
    std::string_view working_dir, std::string_view session_id, std::int64_t turn_id,
    std::int64_t prompt_number, std::string_view prompt_preview, std::int64_t created_at) const {
  return record_rewind_point_with_trees(working_dir, session_id, turn_id, prompt_number,
                                        prompt_preview, created_at, std::nullopt, std::nullopt,
                                        "[]");
}

Result<std::optional<RewindPointRecord>, AppError>
SessionService::find_rewind_point(std::string_view session_id, std::int64_t prompt_number) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  auto found = find_point_by_ordinal(db, session_id, prompt_number);
  if (!found) return Err(database_error(found.error()));
  return std::move(found).value();
}

// `working_dir` plays no part here: the ledger row is found by the session id and the numbers of
// the turn, so the parameter stays unnamed.
Result<void, AppError> SessionService::record_rewind_point_with_trees(
    std::string_view /*working_dir*/, std::string_view session_id, std::int64_t turn_id,
    std::int64_t prompt_number, std::string_view prompt_preview, std::int64_t created_at,
    std::optional<std::string> before_tree, std::optional<std::string> after_tree,
    std::string_view files_json) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  if (auto recorded =
          record_point_with_trees(db, session_id, turn_id, prompt_number, prompt_preview,
                                  created_at, before_tree, after_tree, files_json);
      !recorded) {
    return Err(database_error(recorded.error()));
  }
  return {};
}

Result<RewindPointsResult, AppError>
SessionService::list_rewind_points(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  RewindPointsResult result;
  auto points = list_points(db, session_id);
  if (!points) return Err(database_error(points.error()));
  result.points = std::move(points).value();
  // The reason is a courtesy of the list: a session whose row is gone (or unreadable) still shows
  // the points the ledger holds.
  auto select = db.prepare("SELECT working_dir FROM sessions WHERE id = ?1");
  // From here on every failure returns `result` as it stands, with the points filled in and
  // `code_unavailable` empty.
  if (!select || !select->bind_text(1, session_id)) return result;
  auto found = select->step();
  if (!found || !*found) return result;
  auto working_dir = select->text_at(0);
  if (!working_dir) return result;
  // This lookup opens no store. A session that the registry has not yet tried gets no reason,
  // unless its whole workspace was switched off.
  result.code_unavailable = snapshots_->code_snapshot_unavailable_reason(*working_dir, session_id);
  return result;
}

Result<void, std::string> SessionService::retain_rewind_store(std::string_view working_dir,
                                                              std::string_view session_id) const {
  auto store = snapshots_->get_or_init(std::filesystem::path(working_dir), session_id);
  if (!store) return {};  // no store, nothing to reclaim
  auto db = session_store::open_db(db_path_);
  if (!db) return Err(db.error().display());
  // Retention comes before the prune: snapshots it lets go of leave their objects unreachable, and
  // only unreachable objects are pruned.
  VINTREL_TRY_VOID(retain_session_checkpoints(**store, *db, session_id));
  return snapshots_->prune_snapshot_objects(std::filesystem::path(working_dir), session_id);
}

Result<void, AppError> SessionService::drop_rewind_code(std::string_view working_dir,
                                                        std::string_view session_id) const {
  // The folder goes first. When its removal fails, the ledger still holds its trees and the call
  // can be repeated; a folder that is already gone counts as removed.
  if (auto dropped =
          snapshots_->drop_code_snapshots(std::filesystem::path(working_dir), session_id);
      !dropped) {
    return Err(AppError::msg(dropped.error()));
  }
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  if (auto cleared = clear_rewind_point_trees(db, session_id); !cleared) {
    return Err(database_error(cleared.error()));
  }
  return {};
}

Result<std::string, AppError> SessionService::sweep_rewind_stores() const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  std::set<std::string> ids;
  {
    // The block ends the life of the statement before the updates below run on the same
    // connection.
    auto select = db.prepare("SELECT id FROM sessions");
    if (!select) return Err(database_error(select.error()));
    while (true) {
      auto more = select->step();
      // A read that breaks off returns here, because the sweep takes `ids` as the complete set of
      // live sessions; a partial set would make the others look dead.
      if (!more) return Err(database_error(more.error()));
      if (!*more) break;
      auto id = select->text_at(0);
      if (!id) return Err(database_error(id.error()));
      ids.insert(std::move(*id));
    }
  }
  const SweepReport report = snapshots_->sweep(ids, kSweepLimitBytes);
  // Both lists name sessions whose trees must leave the ledger, so that no point goes on offering
  // code to restore. The first failure ends the loop and no report line is returned.
  for (const auto* list : {&report.oversized, &report.abandoned}) {
    for (const std::string& id : *list) {
      if (auto cleared = clear_rewind_point_trees(db, id); !cleared) {
        return Err(database_error(cleared.error()));
      }
    }
  }
  return sweep_report_line(report);
}

}  // namespace kelvane::sessions
