/*
 * Writes, trims and empties a session's rows in `session_rewind_points`, and deletes snapshot
 * folders from disk. Recording a point inserts the row and then trims twice through one helper, so
 * a commit is reached only after both caps are applied. The folder sweep does not read the
 * database: it judges folders by the id set, size limit and held check its caller passes in, and
 * its report can then be turned into one line of text.
 */
#include "app/sessions/rewind_ledger.h"

#include <system_error>
#include <utility>

#include "app/sessions/worktrees.h"
#include "engine/capabilities/session/workspace_checkpoint.h"
#include "engine/toolkit/log.h"

namespace kelvane::sessions {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Result;

constexpr std::uint64_t kBytesPerMegabyte = 1'048'576;

// Deletes the session's points beyond the newest `keep`, of all points or of those that hold
// trees.
Result<void, sqlite::Error> prune(sqlite::Connection& db, std::string_view session_id,
                                  bool trees_only, std::int64_t keep) {
  // SQLite takes OFFSET only after a LIMIT, and a negative LIMIT means no upper bound, so the
  // subquery yields what lies past the newest `keep` rows: with 103 points and a keep of 100, the
  // 3 oldest. The outer `session_id` test confines the delete, since the subquery returns bare
  // turn ids that another session's rows could share.
  auto prepared =
      trees_only
          ? db.prepare("DELETE FROM session_rewind_points WHERE session_id = ?1 AND turn_id IN "
                       "(SELECT turn_id FROM session_rewind_points WHERE session_id = ?1 "
                       "AND (before_tree IS NOT NULL OR after_tree IS NOT NULL) "
                       "ORDER BY created_at DESC, turn_id DESC LIMIT -1 OFFSET ?2)")
          : db.prepare("DELETE FROM session_rewind_points WHERE session_id = ?1 AND turn_id IN "
                       "(SELECT turn_id FROM session_rewind_points WHERE session_id = ?1 "
                       "ORDER BY created_at DESC, turn_id DESC LIMIT -1 OFFSET ?2)");
  VINTREL_TRY(sqlite::Statement statement, std::move(prepared));
  VINTREL_TRY_VOID(statement.bind_text(1, session_id));
  VINTREL_TRY_VOID(statement.bind_int(2, keep));
  return statement.run();
}

// `is_directory` follows links, so a link to a folder passes it and the second test has to turn it
// away.
bool is_plain_folder(const stdfs::directory_entry& entry) {
  std::error_code error;
  return entry.is_directory(error) && !entry.is_symlink(error);
}

}  // namespace

Result<void, sqlite::Error>
record_point_with_trees(sqlite::Connection& db, std::string_view session_id, std::int64_t turn_id,
                        std::int64_t prompt_number, std::string_view prompt_preview,
                        std::int64_t created_at, const std::optional<std::string>& before_tree,
                        const std::optional<std::string>& after_tree, std::string_view files_json) {
  VINTREL_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_or_nest(db));
  VINTREL_TRY(sqlite::Statement insert,
              db.prepare("INSERT OR REPLACE INTO session_rewind_points (session_id, turn_id, "
                         "prompt_number, prompt_preview, before_tree, after_tree, files_json, "
                         "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  VINTREL_TRY_VOID(insert.bind_text(1, session_id));
  VINTREL_TRY_VOID(insert.bind_int(2, turn_id));
  VINTREL_TRY_VOID(insert.bind_int(3, prompt_number));
  VINTREL_TRY_VOID(insert.bind_text(4, prompt_preview));
  VINTREL_TRY_VOID(insert.bind_text_or_null(5, before_tree));
  VINTREL_TRY_VOID(insert.bind_text_or_null(6, after_tree));
  VINTREL_TRY_VOID(insert.bind_text(7, files_json));
  VINTREL_TRY_VOID(insert.bind_int(8, created_at));
  VINTREL_TRY_VOID(insert.run());
  // The new row gets no exemption: if 100 others have a later `created_at`, it is deleted again
  // here. The tree cap removes whole rows, so 101 points with 21 tree holders among the newest 100
  // end as 99.
  VINTREL_TRY_VOID(prune(db, session_id, false, kMaxRewindPoints));
  VINTREL_TRY_VOID(prune(db, session_id, true, kMaxPointsWithTrees));
  return transaction.commit();
}

Result<void, sqlite::Error> clear_rewind_point_trees(sqlite::Connection& db,
                                                     std::string_view session_id) {
  // `[]` still parses in `list_points`, as an empty list, and with both trees NULL the rows no
  // longer count toward the tree cap.
  VINTREL_TRY(sqlite::Statement clear,
              db.prepare("UPDATE session_rewind_points SET before_tree = NULL, after_tree = NULL, "
                         "files_json = '[]' WHERE session_id = ?1"));
  VINTREL_TRY_VOID(clear.bind_text(1, session_id));
  return clear.run();
}

SweepReport sweep_snapshot_dirs(const stdfs::path& root, const std::set<std::string>& existing_ids,
                                std::uint64_t limit_bytes, const SessionHeld& held) {
  SweepReport report;
  std::error_code error;
  for (const auto& workspace : stdfs::directory_iterator(root, error)) {
    if (!is_plain_folder(workspace)) continue;
    for (const auto& session : stdfs::directory_iterator(workspace.path(), error)) {
      const std::string id = session.path().filename().string();
      // Only a folder named like a session is ours to judge; anything else is left as found.
      if (!is_plain_folder(session) || !is_safe_path_id(id)) continue;
      if (held && held(id)) continue;
      const std::uint64_t size = vintrel::session::store_size(session.path());
      // The id set has to be complete: an empty one makes each session folder that gets this far
      // an orphan, whatever its size.
      const bool orphan = !existing_ids.contains(id);
      // A store given up after a time-out counts as stale even when it also outgrew the limit.
      const bool abandoned = !orphan && stdfs::exists(session.path() / kAbandonedMarker, error);
      // The three reasons exclude one another, so a removed folder is counted once. A folder of
      // exactly `limit_bytes` stays.
      const bool oversized = !orphan && !abandoned && size > limit_bytes;
      if (!orphan && !oversized && !abandoned) continue;
      std::error_code removal;
      stdfs::remove_all(session.path(), removal);
      // A failed removal skips the counters below, so `freed_bytes` leaves out a folder that was
      // only partly deleted.
      if (removal) {
        vintrel::log::line("rewind", "删除代码快照目录失败 " + session.path().string() + "：" +
                                         removal.message());
        continue;
      }
      report.freed_bytes += size;
      if (orphan) ++report.orphans;
      if (oversized) report.oversized.push_back(id);
      if (abandoned) report.abandoned.push_back(id);
    }
    // A workspace that still holds a kept session or a stray file is not empty and stays.
    if (stdfs::is_empty(workspace.path(), error) && !error) stdfs::remove(workspace.path(), error);
  }
  return report;
}

std::string sweep_report_line(const SweepReport& report) {
  return "孤儿 " + std::to_string(report.orphans) + " 个，超大 " +
         std::to_string(report.oversized.size()) + " 个，超时遗留 " +
         std::to_string(report.abandoned.size()) + " 个，释放 " +
         std::to_string(report.freed_bytes / kBytesPerMegabyte) + " MB";
}

}  // namespace kelvane::sessions
