// The stored sessions of ZCode's database and of the product's own, read through read-only
// connections that never create a file; a stored session's message count stands in for its lines
// and the length of its content for its size.
#include <map>
#include <set>
#include <utility>

#include "app/agent_assets/inventory/inventory.h"
#include "app/agent_assets/inventory/usage_tally.h"
#include "app/session_handoff/source_roots.h"
#include "app/session_handoff/sources.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::agent_assets {
namespace {

namespace fs = std::filesystem;

// What the turns of one session add to its own two times: the outer limits of activity and the
// distinct local days and hours. As sets they count a day once, however many turns it had.
struct TurnTelemetry {
  std::optional<std::int64_t> first_ms;
  std::optional<std::int64_t> last_ms;
  std::set<std::string, std::less<>> days;
  std::set<int> hours;
};

using TelemetryMap = std::map<std::string, TurnTelemetry, std::less<>>;

// One stored session as both databases give it.
struct StoredSession {
  std::string id;
  std::string directory;
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t messages = 0;
  std::int64_t content_bytes = 0;
};

// A failed read and a stored null both become 0, which the callers treat as "no time" or "nothing
// counted".
std::int64_t int_or_zero(const sqlite::Statement& row, int column) {
  auto value = row.optional_int_at(column);
  return value && *value ? **value : 0;
}

// Telemetry is an extra: if the query can't be prepared, the map is empty and the sessions fall
// back to their own times. If a step fails midway, the turns read up to then are kept.
TelemetryMap collect_turn_telemetry(sqlite::Connection& db) {
  TelemetryMap map;
  auto query =
      db.prepare("select session_id, started_at, ended_at from turn_telemetry where session_id is "
                 "not null");
  if (!query) return map;
  while (true) {
    auto more = query->step();
    if (!more || !*more) break;
    auto id = query->text_at(0);
    if (!id) continue;
    TurnTelemetry& entry = map[*id];
    const std::int64_t started = int_or_zero(*query, 1);
    const std::int64_t ended = int_or_zero(*query, 2);
    for (const std::int64_t t : {started, ended}) {
      // Zero also stands for a missing value, so it must not pull the first activity back to 1970.
      if (t <= 0) continue;
      entry.first_ms = entry.first_ms ? std::min(*entry.first_ms, t) : t;
      entry.last_ms = entry.last_ms ? std::max(*entry.last_ms, t) : t;
      if (auto day = local_day(t)) entry.days.insert(*day);
    }
    // Only the start of a turn gives an hour, while both start and end give days. A turn from
    // 23:50 to 00:10 adds two days but only hour 23.
    if (started > 0) {
      if (auto hour = local_hour(started)) entry.hours.insert(*hour);
    }
  }
  return map;
}

// Strict: one unreadable column drops the whole row. The query already replaces a null folder or
// content sum, so those don't cost a session.
std::optional<StoredSession> zcode_row(const sqlite::Statement& row) {
  auto id = row.text_at(0);
  auto dir = row.text_at(1);
  auto created = row.int_at(2);
  auto updated = row.int_at(3);
  auto messages = row.int_at(4);
  auto bytes = row.int_at(5);
  if (!id || !dir || !created || !updated || !messages || !bytes) return std::nullopt;
  return StoredSession{*id, *dir, *created, *updated, *messages, *bytes};
}

// Lenient: only the id is required. A missing folder becomes empty text and missing numbers become
// 0, so the session is still counted.
std::optional<StoredSession> kelvane_row(const sqlite::Statement& row) {
  auto id = row.text_at(0);
  if (!id) return std::nullopt;
  auto dir = row.optional_text_at(1);
  return StoredSession{*id,
                       dir && *dir ? **dir : std::string(),
                       int_or_zero(row, 2),
                       int_or_zero(row, 3),
                       int_or_zero(row, 4),
                       int_or_zero(row, 5)};
}

// Removes the Windows prefix for long paths, so that \\?\C:\work and C:\work count as one project.
std::string trimmed_folder(std::string_view text) {
  std::string folder(vintrel::utf8::trim(text));
  if (folder.starts_with("\\\\?\\")) folder.erase(0, 4);
  return folder;
}

enum class Store { zcode, kelvane };

// Shared by both databases; `store` picks the query, the row reader and the source of activity
// times. Each row goes into the usage tally, the session totals and the reference list together,
// so these stay in step.
SessionScan scan_database(const fs::path& db_path, Store store, std::string_view tool,
                          std::vector<AssetFileRef>& asset_refs, ScanObserver& observer) {
  SessionScan out;
  std::error_code ec;
  // No database simply means no sessions. One that exists but can't be opened is told apart below
  // by a single unit in line_unknown_files.
  if (!fs::is_regular_file(db_path, ec)) return out;
  auto db = session_handoff::open_readonly_db(db_path);
  if (!db) {
    out.sessions.line_unknown_files = 1;
    return out;
  }
  TelemetryMap telemetry;
  if (store == Store::kelvane) telemetry = collect_turn_telemetry(*db);
  // Both queries return the same six columns in the same order, which the row readers address by
  // position. ZCode's counts come from sub-selects, so a session without messages still appears,
  // with 0. Its subagent sessions are left out by their id.
  auto query =
      store == Store::zcode
          ? db->prepare(
                "select s.id, coalesce(s.directory, ''), s.time_created, s.time_updated, (select "
                "count(*) from message m where m.session_id = s.id), (select "
                "coalesce(sum(length(m.data)), 0) from message m where m.session_id = s.id) from "
                "session s where s.id not glob 'sess_subagent_*' order by s.time_updated desc")
          : db->prepare("select id, working_dir, created_at, updated_at, message_count, "
                        "coalesce(length(body), 0) from sessions order by updated_at desc");
  if (!query) return out;
  UsageTally tally;
  while (true) {
    auto more = query->step();
    if (!more || !*more) break;
    const std::optional<StoredSession> row =
        store == Store::zcode ? zcode_row(*query) : kelvane_row(*query);
    if (!row) continue;
    // Tested before the row is tallied, so a session is either counted everywhere or nowhere. The
    // figures up to this point are handed back.
    if (observer.is_cancelled()) {
      out.usage = std::move(tally.usage());
      out.cancelled = true;
      return out;
    }
    // Negative values are set to 0 before the cast; -1 would otherwise turn into the largest
    // unsigned number.
    const std::uint64_t lines = row->messages > 0 ? static_cast<std::uint64_t>(row->messages) : 0;
    const std::uint64_t bytes =
        row->content_bytes > 0 ? static_cast<std::uint64_t>(row->content_bytes) : 0;
    ToolUsageStats& usage = tally.usage();
    tally.add_main_session(lines, row->messages);
    usage.session_lines_total += lines;
    usage.envelope_events += 1;
    usage.event_types["session"] += 1;
    if (row->created > 0) {
      tally.extend_span(row->created);
      tally.add_new_session(row->created);
    }
    if (row->updated > 0) tally.extend_span(row->updated);
    const auto it = telemetry.find(row->id);
    // Telemetry gives real days and hours per turn. The session's full bytes and lines are passed
    // for each of its days, so 500 bytes active on two days are passed as 500 twice.
    if (store == Store::kelvane && it != telemetry.end()) {
      if (it->second.first_ms) tally.extend_span(*it->second.first_ms);
      if (it->second.last_ms) tally.extend_span(*it->second.last_ms);
      for (const std::string& day : it->second.days) tally.add_active_day(day, bytes, lines);
      for (const int hour : it->second.hours) tally.add_user_hour(hour);
    } else {
      // ZCode falls back from the updated to the created time; the product does not.
      const std::int64_t active =
          row->updated > 0 ? row->updated : (store == Store::zcode ? row->created : 0);
      if (active > 0) {
        if (auto day = local_day(active)) tally.add_active_day(*day, bytes, lines);
      }
      // Without turns the creation time is the only sign of when the user was at work, so it gives
      // the one hour counted.
      if (row->created > 0) {
        if (auto hour = local_hour(row->created)) tally.add_user_hour(*hour);
      }
    }
    const std::string folder = trimmed_folder(row->directory);
    // A session without a folder still counts as a session but belongs to no project.
    if (!folder.empty()) tally.count_project(project_identity_from_path(folder));
    const std::string ref_path = store == Store::zcode
                                     ? session_handoff::zcode_source_path(db_path, row->id)
                                     : session_handoff::kelvane_source_path(db_path, row->id);
    asset_refs.push_back(AssetFileRef{std::string(tool), "session", ref_path, bytes, lines, "main",
                                      std::nullopt, store == Store::zcode, 0});
    report_progress(observer, ref_path, bytes);
    out.sessions.files += 1;
    out.sessions.bytes += bytes;
    out.sessions.lines += lines;
  }
  // Each stored session is its own family here, so the number is copied once the loop has counted
  // them all, and before the tally is finished.
  tally.usage().transcript_families = tally.usage().session_files;
  tally.finish(false);
  out.usage = std::move(tally.usage());
  return out;
}

}  // namespace

SessionScan scan_zcode_sessions(const fs::path& tool_home, std::string_view tool,
                                std::vector<AssetFileRef>& asset_refs, ScanObserver& observer) {
  return scan_database(tool_home / "cli" / "db" / "db.sqlite", Store::zcode, tool, asset_refs,
                       observer);
}

SessionScan scan_kelvane_sessions(const fs::path& tool_home, std::string_view tool,
                                  std::vector<AssetFileRef>& asset_refs, ScanObserver& observer) {
  return scan_database(tool_home / "kelvane.db", Store::kelvane, tool, asset_refs, observer);
}

}  // namespace kelvane::agent_assets
