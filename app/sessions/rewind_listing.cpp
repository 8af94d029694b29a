/*
 * Reads the rewind points of a session back from `session_rewind_points` and shapes them for
 * callers as views, records or JSON. The query functions share one pattern: prepare a constant
 * statement, bind the session id first, step, and read columns by position. They differ in how
 * strict they are: the listing tolerates a damaged file list, while the load of tree points fails
 * on a negative number. A query that matches no row is a success with an empty result, not an
 * error.
 */
#include "app/sessions/rewind_listing.h"

#include <utility>

#include "app/session_store/database.h"
#include "engine/toolkit/json.h"

namespace vintrel::json {

// C++ requires an explicit specialization to be declared before the first use that would
// instantiate it, so this has to stay ahead of `parse_rewind_files`.
template <>
struct Decoder<kelvane::sessions::RewindFileView> {
  static Result<kelvane::sessions::RewindFileView, JsonError> decode(const Json& value,
                                                                     std::string_view path) {
    if (!value.is_object()) return Err(invalid_type(path, "an object", value));
    ObjectReader reader(value, std::string(path));
    kelvane::sessions::RewindFileView file;
    file.path = reader.required<std::string>("path");
    file.additions = reader.required<std::int64_t>("additions");
    file.deletions = reader.required<std::int64_t>("deletions");
    file.binary = reader.required<bool>("binary");
    // `required` hands back plain values, so the outcome for the object as a whole is the Result
    // that `finish` returns.
    return reader.finish(std::move(file));
  }
};

}  // namespace vintrel::json

namespace kelvane::sessions {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;

// `list_points` reads these columns by index, so reordering them means changing the numbers there
// too. The sort is the one `prune` uses, which puts the points next in line for deletion at the
// end.
constexpr sqlite::Sql kListPoints =
    "SELECT turn_id, prompt_number, prompt_preview, before_tree, after_tree, files_json "
    "FROM session_rewind_points WHERE session_id = ?1 ORDER BY created_at DESC, turn_id DESC";
// Several turns may carry the same prompt number; the highest `turn_id` wins. If turns 7 and 9
// both have number 3, turn 9 is found. Column 5 is `created_at` here, but `files_json` in the
// listing query.
constexpr sqlite::Sql kFindByOrdinal =
    "SELECT turn_id, prompt_number, prompt_preview, before_tree, after_tree, created_at "
    "FROM session_rewind_points WHERE session_id = ?1 AND prompt_number = ?2 "
    "ORDER BY turn_id DESC LIMIT 1";
// The time bound is inclusive. A newer point that has just a before tree is passed over in favour
// of an older one with an after tree.
constexpr sqlite::Sql kLatestAfterTree =
    "SELECT after_tree FROM session_rewind_points "
    "WHERE session_id = ?1 AND after_tree IS NOT NULL AND created_at >= ?2 "
    "ORDER BY created_at DESC, turn_id DESC LIMIT 1";
// Oldest first, the reverse of the listing. One tree of the two is enough for a point to be
// included.
constexpr sqlite::Sql kTreePoints =
    "SELECT turn_id, prompt_number, prompt_preview, before_tree, after_tree "
    "FROM session_rewind_points WHERE session_id = ?1 "
    "AND (before_tree IS NOT NULL OR after_tree IS NOT NULL) ORDER BY created_at ASC";

// The sign is checked before the cast because -1 would otherwise become 18446744073709551615 and
// pass for a real turn.
Result<std::uint64_t, sqlite::Error> unsigned_column(const sqlite::Statement& row, int column) {
  VINTREL_TRY(const std::int64_t value, row.int_at(column));
  if (value < 0) {
    return Err(sqlite::Error{sqlite::ErrorKind::Type, 0,
                             "negative turn or prompt number " + std::to_string(value)});
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// These four keys are the ones the decoder above requires, so renaming one here alone would stop
// the output from being read back.
Json to_json(const RewindFileView& file) {
  Json out = Json::object();
  out["path"] = file.path;
  out["additions"] = file.additions;
  out["deletions"] = file.deletions;
  out["binary"] = file.binary;
  return out;
}

Json to_json(const RewindPointView& point) {
  Json out = Json::object();
  out["turn_id"] = point.turn_id;
  out["prompt_number"] = point.prompt_number;
  out["prompt_preview"] = point.prompt_preview;
  out["has_code"] = point.has_code;
  Json files = Json::array();
  for (const RewindFileView& file : point.files) files.push_back(to_json(file));
  out["files"] = std::move(files);
  return out;
}

// Both keys are set on each call, so a result without points still carries an empty `points`
// array.
Json to_json(const RewindPointsResult& result) {
  Json out = Json::object();
  Json points = Json::array();
  for (const RewindPointView& point : result.points) points.push_back(to_json(point));
  out["points"] = std::move(points);
  out["code_unavailable"] = vintrel::json::or_null(result.code_unavailable);
  return out;
}

// The second argument of `decode` is the starting path handed to the decoder, which lets an error
// name the column the value came from.
Result<std::vector<RewindFileView>, vintrel::json::JsonError>
parse_rewind_files(std::string_view files_json) {
  VINTREL_TRY(const Json parsed, vintrel::json::parse_strict(files_json));
  return vintrel::json::decode<std::vector<RewindFileView>>(parsed, "files_json");
}

// Finding the path and opening the database fail under the same message prefix, with the
// underlying error's text appended. On success the connection is moved out and belongs to the
// caller.
Result<sqlite::Connection, errors::AppError> open_session_db() {
  auto path = session_store::session_db_path();
  if (!path)
    return Err(errors::AppError::msg(std::string(kOpenSessionDbFailed) + path.error().display()));
  auto db = session_store::open_db(*path);
  if (!db) {
    return Err(errors::AppError::msg(std::string(kOpenSessionDbFailed) + db.error().display()));
  }
  return std::move(db).value();
}

// The list is returned only once `step` reports no more rows. An SQL error on a later row discards
// the points gathered so far, so a caller never takes a partial list for a full one.
Result<std::vector<RewindPointView>, sqlite::Error> list_points(sqlite::Connection& db,
                                                                std::string_view session_id) {
  VINTREL_TRY(sqlite::Statement select, db.prepare(kListPoints));
  VINTREL_TRY_VOID(select.bind_text(1, session_id));
  std::vector<RewindPointView> points;
  while (true) {
    VINTREL_TRY(const bool more, select.step());
    if (!more) return points;
    VINTREL_TRY(const std::optional<std::string> before, select.optional_text_at(3));
    VINTREL_TRY(const std::optional<std::string> after, select.optional_text_at(4));
    VINTREL_TRY(const std::string files_json, select.text_at(5));
    RewindPointView point;
    VINTREL_TRY(point.turn_id, select.int_at(0));
    VINTREL_TRY(point.prompt_number, select.int_at(1));
    VINTREL_TRY(point.prompt_preview, select.text_at(2));
    // Either tree alone is enough. After `clear_rewind_point_trees` both are NULL, so the point is
    // still listed but without code.
    point.has_code = before.has_value() || after.has_value();
    // A damaged file list must not hide the point: the conversation can still be cut there.
    point.files = parse_rewind_files(files_json).value_or(std::vector<RewindFileView>{});
    points.push_back(std::move(point));
  }
}

Result<std::optional<RewindPointRecord>, sqlite::Error>
find_point_by_ordinal(sqlite::Connection& db, std::string_view session_id,
                      std::int64_t prompt_number) {
  VINTREL_TRY(sqlite::Statement select, db.prepare(kFindByOrdinal));
  VINTREL_TRY_VOID(select.bind_text(1, session_id));
  VINTREL_TRY_VOID(select.bind_int(2, prompt_number));
  VINTREL_TRY(const bool found, select.step());
  // An unknown prompt number gives an empty optional inside a successful Result, which keeps it
  // apart from a failed query.
  if (!found) return std::optional<RewindPointRecord>{};
  RewindPointRecord record;
  VINTREL_TRY(record.turn_id, select.int_at(0));
  VINTREL_TRY(record.prompt_number, select.int_at(1));
  VINTREL_TRY(record.prompt_preview, select.text_at(2));
  VINTREL_TRY(record.before_tree, select.optional_text_at(3));
  VINTREL_TRY(record.after_tree, select.optional_text_at(4));
  VINTREL_TRY(record.created_at, select.int_at(5));
  return std::optional<RewindPointRecord>(std::move(record));
}

Result<std::optional<std::string>, sqlite::Error>
latest_after_tree_since(sqlite::Connection& db, std::string_view session_id,
                        std::int64_t since_ms) {
  VINTREL_TRY(sqlite::Statement select, db.prepare(kLatestAfterTree));
  VINTREL_TRY_VOID(select.bind_text(1, session_id));
  VINTREL_TRY_VOID(select.bind_int(2, since_ms));
  VINTREL_TRY(const bool found, select.step());
  if (!found) return std::optional<std::string>{};
  // The query has already excluded NULL, so a row found here carries a tree.
  return select.optional_text_at(0);
}

Result<std::vector<vintrel::session::RewindPoint>, sqlite::Error>
load_tree_points_for_retain(sqlite::Connection& db, std::string_view session_id) {
  VINTREL_TRY(sqlite::Statement select, db.prepare(kTreePoints));
  VINTREL_TRY_VOID(select.bind_text(1, session_id));
  std::vector<vintrel::session::RewindPoint> points;
  while (true) {
    VINTREL_TRY(const bool more, select.step());
    if (!more) return points;
    vintrel::session::RewindPoint point;
    // A negative turn or prompt number fails the whole load instead of skipping the row, so the
    // caller learns that the set is incomplete. `list_points` keeps these columns signed and would
    // still show that point.
    VINTREL_TRY(point.turn_id, unsigned_column(select, 0));
    VINTREL_TRY(point.prompt_number, unsigned_column(select, 1));
    VINTREL_TRY(point.prompt_preview, select.text_at(2));
    VINTREL_TRY(point.before_tree, select.optional_text_at(3));
    VINTREL_TRY(point.after_tree, select.optional_text_at(4));
    points.push_back(std::move(point));
  }
}

}  // namespace kelvane::sessions
