// The reads of the rewind-point ledger (`session_rewind_points`, written by rewind_ledger.h) and
// the records its rows travel in: the rewind list of the front end, the lookup of a point by its
// prompt ordinal, the newest after-tree since a time, and the points a rewind store keeps.
//
// A row's `files_json` is the JSON array of the files the turn changed; a text that does not read
// as such an array lists as no files rather than failing the list. A point "has code" when it
// holds a before tree or an after tree.
//
//   VINTREL_TRY(std::vector<RewindPointView> points, list_points(db, session_id));
//   RewindPointsResult result{std::move(points), reason};
//   reply(to_json(result));  // {"points":[...],"code_unavailable":null}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors/app_error.h"
#include "app/sqlite/sqlite.h"
#include "engine/capabilities/session/workspace_checkpoint.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::sessions {

inline constexpr vintrel::i18n::UiText kOpenSessionDbFailed{
    vintrel::i18n::TextKey::OpenSessionDbFailed};

// One changed file of a turn.
struct RewindFileView {
  std::string path;  // relative to the workspace
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  bool binary = false;
  friend bool operator==(const RewindFileView&, const RewindFileView&) = default;
};

// One point for the rewind list.
struct RewindPointView {
  std::int64_t turn_id = 0;
  std::int64_t prompt_number = 0;
  std::string prompt_preview;
  bool has_code = false;
  std::vector<RewindFileView> files;
  friend bool operator==(const RewindPointView&, const RewindPointView&) = default;
};

// The reply of the rewind list: the points newest first and, when the code-snapshot registry
// switched snapshots off for the session's folder, the reason.
struct RewindPointsResult {
  std::vector<RewindPointView> points;
  std::optional<std::string> code_unavailable;
};

// One row as a rewind reads it.
struct RewindPointRecord {
  std::string prompt_preview;
  std::optional<std::string> before_tree;
  std::optional<std::string> after_tree;
  std::int64_t turn_id = 0;
  std::int64_t prompt_number = 0;
  std::int64_t created_at = 0;
  friend bool operator==(const RewindPointRecord&, const RewindPointRecord&) = default;
};

// Keys in the order the front end reads them: path, additions, deletions, binary.
[[nodiscard]] vintrel::json::Json to_json(const RewindFileView& file);
// turn_id, prompt_number, prompt_preview, has_code, files.
[[nodiscard]] vintrel::json::Json to_json(const RewindPointView& point);
// points, code_unavailable.
[[nodiscard]] vintrel::json::Json to_json(const RewindPointsResult& result);

// `files_json` as file records; unknown keys are ignored, a missing key fails the whole array.
[[nodiscard]] vintrel::Result<std::vector<RewindFileView>, vintrel::json::JsonError>
parse_rewind_files(std::string_view files_json);

// The session database of `session_store::session_db_path()`; an open failure as
// "打开会话库失败：{}" with the database's text.
[[nodiscard]] vintrel::Result<sqlite::Connection, errors::AppError> open_session_db();

// Every point of the session, newest first (`created_at`, then `turn_id`).
[[nodiscard]] vintrel::Result<std::vector<RewindPointView>, sqlite::Error>
list_points(sqlite::Connection& db, std::string_view session_id);

// The point of `prompt_number`; of several, the one with the greatest turn id; none without one.
[[nodiscard]] vintrel::Result<std::optional<RewindPointRecord>, sqlite::Error>
find_point_by_ordinal(sqlite::Connection& db, std::string_view session_id,
                      std::int64_t prompt_number);

// The newest after tree recorded at or after `since_ms`.
[[nodiscard]] vintrel::Result<std::optional<std::string>, sqlite::Error>
latest_after_tree_since(sqlite::Connection& db, std::string_view session_id, std::int64_t since_ms);

// The points that hold a tree, oldest first, as the rewind store's retention takes them (no
// files). A negative turn id or prompt number, which no turn has, fails the read.
[[nodiscard]] vintrel::Result<std::vector<vintrel::session::RewindPoint>, sqlite::Error>
load_tree_points_for_retain(sqlite::Connection& db, std::string_view session_id);

}  // namespace kelvane::sessions
