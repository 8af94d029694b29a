// The rewind-point ledger: one row of `session_rewind_points` per finished turn of a session,
// naming the turn, its prompt and, when the turn's code was snapshotted, the snapshot trees before
// and after it; and the sweep that removes code-snapshot folders nobody needs any more.
//
// The ledger keeps at most `kMaxRewindPoints` points per session and at most
// `kMaxPointsWithTrees` of them holding trees; the oldest (by `created_at`, then `turn_id`) go
// first. A sweep removes a session's snapshot folder (rewind-store / workspace / session) when the
// session no longer exists, when the folder outgrows the limit or when it carries the abandoned
// marker, and never a folder outside the store or one whose name is not a plain session id.
//
//   VINTREL_TRY_VOID(record_point_with_trees(db, id, 7, 3, "fix the test", now, before, after,
//   "[]")); const SweepReport report = sweep_snapshot_dirs(app_data / "rewind-store", ids,
//   kSweepLimitBytes);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/sqlite/sqlite.h"
#include "engine/toolkit/result.h"

namespace kelvane::sessions {

inline constexpr std::int64_t kMaxRewindPoints = 100;
inline constexpr std::int64_t kMaxPointsWithTrees = 20;
// A session's snapshot folder larger than this is removed by the start-up sweep.
inline constexpr std::uint64_t kSweepLimitBytes = 1'073'741'824;
// The file that marks a session's snapshots as given up.
inline constexpr std::string_view kAbandonedMarker = "kelvane-abandoned";

// Inserts or replaces the point, then prunes the session's ledger to the two caps, all in one
// immediate transaction.
[[nodiscard]] vintrel::Result<void, sqlite::Error>
record_point_with_trees(sqlite::Connection& db, std::string_view session_id, std::int64_t turn_id,
                        std::int64_t prompt_number, std::string_view prompt_preview,
                        std::int64_t created_at, const std::optional<std::string>& before_tree,
                        const std::optional<std::string>& after_tree, std::string_view files_json);

// The session's points keep their turns and prompts but no longer claim code.
[[nodiscard]] vintrel::Result<void, sqlite::Error>
clear_rewind_point_trees(sqlite::Connection& db, std::string_view session_id);

struct SweepReport {
  std::uint64_t orphans = 0;
  std::vector<std::string> oversized;
  std::vector<std::string> abandoned;
  std::uint64_t freed_bytes = 0;
};

// Whether the code-snapshot registry holds a session right now (its folder is then left alone).
using SessionHeld = std::function<bool(std::string_view session_id)>;

// Walks `root` / workspace / session and removes the folders described above, then workspace
// folders left empty. Links are never followed. A folder that cannot be removed is reported on
// standard error and the sweep goes on.
[[nodiscard]] SweepReport sweep_snapshot_dirs(const std::filesystem::path& root,
                                              const std::set<std::string>& existing_ids,
                                              std::uint64_t limit_bytes,
                                              const SessionHeld& held = {});

// "孤儿 {} 个，超大 {} 个，超时遗留 {} 个，释放 {} MB", the megabytes rounded down.
[[nodiscard]] std::string sweep_report_line(const SweepReport& report);

}  // namespace kelvane::sessions
