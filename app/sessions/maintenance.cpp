// The one-off data jobs and the index upkeep that start-up runs over the session database.
//
// Every job works row by row, each row in an immediate transaction of its own taken behind the
// process's writer turn (`lock_writers`): a job over ten thousand sessions then never holds the
// write lock for longer than one row, so a session saving its turn meanwhile waits milliseconds,
// not the length of the job, and a job cut off half-way leaves every row either done or untouched.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/kernel_host/telemetry/inflight.h"
#include "app/session_display/display_sidecar.h"
#include "app/session_display/sidecar_sync.h"
#include "app/session_store/body_decode.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "app/session_store/search_text.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/maintenance.h"
#include "app/sessions/session_service.h"
#include "app/sessions/write_cycle.h"
#include "engine/toolkit/log.h"

namespace kelvane::sessions {
namespace {

using vintrel::Err;

constexpr std::int64_t kSearchIndexLevel = 2;
constexpr std::int64_t kArchivePurgeLevel = 3;
constexpr std::int64_t kOptimizeAboveSegments = 5000;
constexpr std::int64_t kVacuumAboveFreePages = 10000;
constexpr std::string_view kMarkerDone = "done";

constexpr std::string_view kMaintenanceTag = "fts-maintenance";

// The ids of the rows a job visits, in table order. Only the ids are held: the bodies and
// sidecars they name are read one at a time.
Result<std::vector<std::string>, sqlite::Error> read_ids(sqlite::Connection& db, sqlite::Sql sql) {
  VINTREL_TRY(sqlite::Statement select, db.prepare(sql));
  std::vector<std::string> ids;
  while (true) {
    VINTREL_TRY(const bool row, select.step());
    if (!row) return ids;
    VINTREL_TRY(std::string id, select.text_at(0));
    ids.push_back(std::move(id));
  }
}

// The messages the search text is built from: the body read strictly as the current form, else
// whatever its lenient or legacy reading keeps (nothing for a body that does not read at all, so
// that the name alone is indexed and the session can still be found by it).
std::vector<vintrel::kernel::Message> indexable_messages(const session_store::SessionRow& row) {
  auto strict = session_store::stored_session_from_body(row.body);
  if (strict) return std::move(strict->messages);
  return session_store::parse_stored_session(row).session.messages;
}

Result<void, sqlite::Error> reindex_row(sqlite::Connection& db, std::string_view id) {
  VINTREL_TRY(sqlite::Transaction tx, sqlite::Transaction::begin(db));
  VINTREL_TRY(sqlite::Statement select,
              db.prepare("SELECT name, body FROM sessions WHERE id = ?1"));
  VINTREL_TRY_VOID(select.bind_text(1, id));
  VINTREL_TRY(const bool found, select.step());
  if (!found) return tx.commit();  // deleted since the ids were read
  session_store::SessionRow row;
  row.id = std::string(id);
  VINTREL_TRY(row.name, select.text_at(0));
  VINTREL_TRY(row.body, select.text_at(1));
  const std::string text = session_store::build_search_text(row.name, indexable_messages(row));

  VINTREL_TRY_VOID(session_store::replace_index_text(db, id, text));
  return tx.commit();
}

// Strips one sidecar inside its own transaction, reading it again there: a session that appended
// events since the candidates were listed keeps them. The number of events removed.
Result<std::uint64_t, AppError> purge_sidecar_row(sqlite::Connection& db, std::string_view id) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return Err(database_error(tx.error()));
  auto select = db.prepare("SELECT display FROM sessions WHERE id = ?1");
  if (!select) return Err(database_error(select.error()));
  if (auto bound = select->bind_text(1, id); !bound) return Err(database_error(bound.error()));
  auto found = select->step();
  if (!found) return Err(database_error(found.error()));
  if (!*found) return 0;  // deleted meanwhile; the transaction rolls back on drop
  auto display = select->optional_text_at(0);
  if (!display) return Err(database_error(display.error()));
  if (!*display) return 0;

  // A sidecar that does not read is left exactly as stored: rewriting it would lose what it holds.
  const session_display::SidecarRead read = session_display::read_sidecar_text(**display);
  if (!read.clean()) return 0;
  auto [stripped, removed] = session_display::strip_streaming_tool_call_events(read.sidecar);
  if (removed == 0) return 0;

  auto update = db.prepare("UPDATE sessions SET display = ?1 WHERE id = ?2");
  if (!update) return Err(database_error(update.error()));
  if (auto bound = update->bind_text(1, session_display::sidecar_to_text(stripped)); !bound) {
    return Err(database_error(bound.error()));
  }
  if (auto bound = update->bind_text(2, id); !bound) return Err(database_error(bound.error()));
  if (auto ran = update->run(); !ran) return Err(database_error(ran.error()));
  if (auto committed = tx->commit(); !committed) return Err(database_error(committed.error()));
  return static_cast<std::uint64_t>(removed);
}

std::int64_t freelist_count(sqlite::Connection& db) {
  auto pragma = db.prepare("PRAGMA freelist_count");
  if (!pragma) return 0;
  auto row = pragma->step();
  if (!row || !*row) return 0;
  auto count = pragma->int_at(0);
  return count ? *count : 0;
}

// VACUUM on `db` when the file has more than the threshold of free pages; the summary action.
// `freelist` is the count read before.
std::optional<std::string> vacuum_above_threshold(sqlite::Connection& db, std::int64_t freelist) {
  if (freelist <= kVacuumAboveFreePages) return std::nullopt;
  if (auto vacuumed = db.execute("VACUUM"); !vacuumed) {
    vintrel::log::line(kMaintenanceTag, "vacuum 失败：" + vacuumed.error().message);
    return std::nullopt;
  }
  return "vacuum(freelist " + std::to_string(freelist) + " -> " +
         std::to_string(freelist_count(db)) + ")";
}

enum class VacuumStep { Run, RanBefore };

std::string upkeep(const std::filesystem::path& db_path, VacuumStep step,
                   std::optional<std::string> vacuumed) {
  auto db = session_store::open_db(db_path);
  if (!db) {
    const std::string text = db.error().display();
    vintrel::log::line(kMaintenanceTag, "打开会话库失败，跳过维护：" + text);
    return "skipped(db open failed: " + text + ")";
  }
  std::vector<std::string> actions;
  const std::int64_t segments = SessionService::fts_segment_count(*db);
  if (segments > kOptimizeAboveSegments) {
    if (auto optimized = db->execute("INSERT INTO sessions_fts(sessions_fts) VALUES('optimize')");
        !optimized) {
      vintrel::log::line(kMaintenanceTag, "fts optimize 失败：" + optimized.error().message);
    } else {
      actions.push_back("fts_optimize(segments " + std::to_string(segments) + " -> " +
                        std::to_string(SessionService::fts_segment_count(*db)) + ")");
    }
  }
  const std::int64_t freelist = freelist_count(*db);
  if (step == VacuumStep::Run) vacuumed = vacuum_above_threshold(*db, freelist);
  if (vacuumed) actions.push_back(std::move(*vacuumed));
  if (actions.empty()) {
    return "noop(segments=" + std::to_string(segments) + ", freelist=" + std::to_string(freelist) +
           ")";
  }
  std::string summary = actions.front();
  for (std::size_t i = 1; i < actions.size(); ++i) summary += " + " + actions[i];
  return summary;
}

}  // namespace

Result<void, AppError> SessionService::rebuild_search_index() const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  auto level = session_store::user_version(db);
  if (!level) return Err(database_error(level.error()));
  if (*level >= kSearchIndexLevel) return {};

  auto ids = read_ids(db, "SELECT id FROM sessions");
  if (!ids) return Err(database_error(ids.error()));
  for (const std::string& id : *ids) {
    const std::unique_lock writers = session_store::lock_writers(db_path_);
    // A failure leaves the level below 2: the next start rebuilds every row again.
    if (auto done = reindex_row(db, id); !done) return Err(database_error(done.error()));
  }
  if (auto set = session_store::set_user_version(db, kSearchIndexLevel); !set) {
    return Err(database_error(set.error()));
  }
  std::cout << "[fts-migrate] 已按新口径（仅对话内容）重建 " << ids->size() << " 个会话的搜索索引\n"
            << std::flush;
  return {};
}

Result<void, AppError> SessionService::purge_archived_sessions() const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  auto level = session_store::user_version(db);
  if (!level) return Err(database_error(level.error()));
  if (*level >= kArchivePurgeLevel) return {};

  auto archive = session_store::has_column(db, "archived_at");
  if (!archive) return Err(database_error(archive.error()));
  std::int64_t purged = 0;
  if (*archive) {
    const std::unique_lock writers = session_store::lock_writers(db_path_);
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return Err(database_error(tx.error()));
    if (auto fts = db.execute("DELETE FROM sessions_fts WHERE id IN "
                              "(SELECT id FROM sessions WHERE archived_at IS NOT NULL)");
        !fts) {
      return Err(database_error(fts.error()));
    }
    if (auto rows = db.execute("DELETE FROM sessions WHERE archived_at IS NOT NULL"); !rows) {
      return Err(database_error(rows.error()));
    }
    purged = db.changes();
    if (auto committed = tx->commit(); !committed) return Err(database_error(committed.error()));
  }
  // Raising the level from below 2 would mark the search index as rebuilt when it was not (the
  // rebuild failed this start) and it would never be tried again.
  if (*level == kSearchIndexLevel) {
    if (auto set = session_store::set_user_version(db, kArchivePurgeLevel); !set) {
      return Err(database_error(set.error()));
    }
  }
  std::cout << "[archive-purge] 归档功能已移除，清理 " << purged << " 条存量已归档会话\n"
            << std::flush;
  return {};
}

Result<std::pair<std::uint64_t, std::uint64_t>, AppError>
SessionService::purge_streaming_sidecar_backlog() const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  auto marker = session_store::meta_get(db, kStreamingPurgeMarker);
  if (!marker) return Err(database_error(marker.error()));
  if (*marker) return std::pair<std::uint64_t, std::uint64_t>{0, 0};

  auto ids =
      read_ids(db, "SELECT id FROM sessions WHERE display LIKE '%agent-tool-call-streaming%'");
  if (!ids) return Err(database_error(ids.error()));
  std::uint64_t sessions = 0;
  std::uint64_t events = 0;
  for (const std::string& id : *ids) {
    const std::unique_lock writers = session_store::lock_writers(db_path_);
    VINTREL_TRY(const std::uint64_t removed, purge_sidecar_row(db, id));
    if (removed == 0) continue;
    ++sessions;
    events += removed;
  }
  if (auto set = session_store::meta_set(db, kStreamingPurgeMarker, kMarkerDone); !set) {
    return Err(database_error(set.error()));
  }
  return std::pair{sessions, events};
}

Result<std::uint64_t, AppError> SessionService::strip_legacy_display_keys() const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  auto marker = session_store::meta_get(db, kLegacyDisplayKeysMarker);
  if (!marker) return Err(database_error(marker.error()));
  if (*marker) return std::uint64_t{0};

  // The underscore of the keys matches any character in LIKE: the parse of each row decides.
  auto ids = read_ids(db, "SELECT id FROM sessions WHERE display LIKE '%\"local_agent\"%' OR "
                          "display LIKE '%\"executor_locked\"%'");
  if (!ids) return Err(database_error(ids.error()));
  std::uint64_t rewritten = 0;
  for (const std::string& id : *ids) {
    const std::unique_lock writers = session_store::lock_writers(db_path_);
    auto stripped = session_store::strip_legacy_display_keys(db, id);
    if (!stripped) return Err(database_error(stripped.error()));
    if (*stripped) ++rewritten;
  }
  if (auto set = session_store::meta_set(db, kLegacyDisplayKeysMarker, kMarkerDone); !set) {
    return Err(database_error(set.error()));
  }
  return rewritten;
}

std::int64_t SessionService::fts_segment_count(sqlite::Connection& db) {
  auto select = db.prepare("SELECT count(*) FROM sessions_fts_data");
  if (!select) return 0;
  auto row = select->step();
  if (!row || !*row) return 0;
  auto count = select->int_at(0);
  return count ? *count : 0;
}

std::string SessionService::fts_maintenance() const {
  return upkeep(db_path_, VacuumStep::Run, std::nullopt);
}

std::string
SessionService::fts_maintenance_after_vacuum(std::optional<std::string> vacuumed) const {
  return upkeep(db_path_, VacuumStep::RanBefore, std::move(vacuumed));
}

std::optional<std::string> SessionService::vacuum_if_fragmented() const {
  auto db = session_store::open_db(db_path_);
  if (!db) {
    vintrel::log::line(kMaintenanceTag, "打开会话库失败，跳过维护：" + db.error().display());
    return std::nullopt;
  }
  return vacuum_above_threshold(*db, freelist_count(*db));
}

std::optional<session_store::InterruptedTurn>
SessionService::get_interrupted(std::string_view session_id) {
  std::optional<telemetry::InflightTurn> turn = telemetry::read_inflight(session_id);
  if (!turn) return std::nullopt;
  return session_store::InterruptedTurn{.user_text = std::move(turn->user_text),
                                        .started_at = turn->started_at,
                                        .pre_turn_git_sha = std::move(turn->pre_turn_git_sha),
                                        .pre_turn_dirty = turn->pre_turn_dirty,
                                        .running = false};
}

}  // namespace kelvane::sessions
