// SessionService: the session store's side of the rewind-point ledger.
#include <set>
#include <string>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/session_store/database.h"
#include "app/sessions/rewind_ledger.h"
#include "app/sessions/session_service.h"
#include "app/sessions/write_cycle.h"

namespace kelvane::sessions {
namespace {

using vintrel::Err;

constexpr std::string_view kRewindStoreDirName = "rewind-store";

}  // namespace

Result<void, AppError> SessionService::record_rewind_point(
    std::string_view working_dir, std::string_view session_id, std::int64_t turn_id,
    std::int64_t prompt_number, std::string_view prompt_preview, std::int64_t created_at) const {
  return record_rewind_point_with_trees(working_dir, session_id, turn_id, prompt_number,
                                        prompt_preview, created_at, std::nullopt, std::nullopt,
                                        "[]");
}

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

Result<std::string, AppError> SessionService::sweep_rewind_stores() const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  std::set<std::string> ids;
  {
    auto select = db.prepare("SELECT id FROM sessions");
    if (!select) return Err(database_error(select.error()));
    while (true) {
      auto more = select->step();
      if (!more) return Err(database_error(more.error()));
      if (!*more) break;
      auto id = select->text_at(0);
      if (!id) return Err(database_error(id.error()));
      ids.insert(std::move(*id));
    }
  }
  const SweepReport report =
      sweep_snapshot_dirs(app_home::app_data_dir() / kRewindStoreDirName, ids, kSweepLimitBytes);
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
