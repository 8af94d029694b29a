#include "app/session_store/body_decode.h"

#include <array>
#include <string_view>
#include <utility>

#include "app/session_store/legacy_messages.h"
#include "app/session_store/stored_goal.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/json_duplicates.h"

namespace kelvane::session_store {
namespace {

using vintrel::json::Json;

// Keys that only the current writer puts into a body (it always writes the first three). A body
// that holds one is a current body, whatever else is wrong with it, and must not be taken for an
// older one: the older conversion would drop every current message and report the conversation as
// read.
constexpr std::array<std::string_view, 6> kCurrentOnlyKeys = {
    "turn_completed_at", "turn_started_at",    "goal_generation", "goal",
    "forked_from",       "context_stats_seed",
};

// The session as far as the row alone tells it: every body field at its reading default.
StoredSession from_row(const SessionRow& row) {
  SessionMeta listed = row_to_meta(row);  // reads the times as the lists show them
  StoredSession session;
  session.id = std::move(listed.id);
  session.name = std::move(listed.name);
  session.working_dir = std::move(listed.working_dir);
  session.created_at = listed.created_at;
  session.updated_at = listed.updated_at;
  return session;
}

bool within_goal(std::string_view path) {
  constexpr std::string_view kGoal = "$.goal";
  if (!path.starts_with(kGoal)) return false;
  return path.size() == kGoal.size() || path[kGoal.size()] == '.' || path[kGoal.size()] == '[';
}

bool looks_current(const Json& document, const Json& messages) {
  for (std::string_view key : kCurrentOnlyKeys) {
    if (document.contains(key)) return true;
  }
  for (const Json& element : messages) {
    if (element.is_object() && !is_legacy_message_shape(element)) return true;
  }
  return false;
}

BodyDecode fallback(const SessionRow& row, std::string problem) {
  return BodyDecode{from_row(row), BodyForm::Unreadable, std::move(problem), std::nullopt,
                    std::nullopt};
}

BodyDecode read_legacy(const SessionRow& row, const Json& document,
                       std::optional<std::string> parse_problem) {
  BodyDecode decoded{from_row(row), BodyForm::Legacy, std::move(parse_problem), std::nullopt,
                     std::nullopt};
  if (const auto name = document.find("name"); name != document.end() && name->is_string()) {
    decoded.session.name = name->get<std::string>();
  }
  LegacyMigration migration = migrate_core_messages(document["messages"]);
  decoded.session.messages = std::move(migration.messages);
  if (migration.element_count > 0 && decoded.session.messages.empty() && !decoded.problem) {
    decoded.problem = "none of the " + std::to_string(migration.element_count) +
                      " messages of the older form at $.messages could be read";
  }
  return decoded;
}

// `exact` is set when the body is a current body read strictly: nothing was converted or lost.
BodyDecode read_current(const SessionRow& row, const Json& document,
                        std::optional<std::string> parse_problem, bool& exact) {
  SessionReading reading = read_stored_session(document, "$", from_row(row));
  exact = !parse_problem && reading.issues.empty();
  const bool had_parse_problem = parse_problem.has_value();
  BodyDecode decoded{std::move(reading.session), BodyForm::Current, std::move(parse_problem),
                     std::nullopt, std::nullopt};
  decoded.session.working_dir = row.working_dir;
  for (const ReadIssue& issue : reading.issues) {
    if (issue.lost && !decoded.problem) decoded.problem = issue.error.message;
  }
  const auto goal = document.find("goal");
  if (goal == document.end() || goal->is_null()) return decoded;
  if (!decoded.session.goal) {
    // The reading above reported why; decoding the value alone gives the goal's own error.
    auto again = vintrel::json::decode<StoredGoal>(*goal, "$.goal");
    decoded.goal_problem = again ? "the goal at $.goal does not read" : again.error().message;
  } else if (had_parse_problem) {
    // The document was built keeping the last of repeated keys; a repetition inside the goal
    // makes the goal unreadable, one elsewhere costs only what the body reading says.
    for (const vintrel::json::DuplicateKey& repeated : vintrel::json::duplicate_keys(row.body)) {
      if (within_goal(repeated.object_path)) {
        decoded.goal_problem = repeated.error.message;
        break;
      }
    }
  }
  if (decoded.goal_problem) {
    decoded.session.goal.reset();
    decoded.unread_goal = *goal;
    if (!decoded.problem) decoded.problem = decoded.goal_problem;
  }
  return decoded;
}

}  // namespace

BodyDecode parse_stored_session(const SessionRow& row) {
  // A repeated key is a fault of the body: reading on with the last of the repeated values keeps
  // what can be kept, but such a body is never clean.
  std::optional<std::string> parse_problem;
  Json document;
  if (auto strict = vintrel::json::parse_strict(row.body)) {
    document = std::move(strict).value();
  } else {
    parse_problem = std::move(strict).error().message;
    document = vintrel::json::parse_or_discarded(row.body);
    if (document.is_discarded()) return fallback(row, std::move(*parse_problem));
  }
  if (!document.is_object()) {
    return fallback(row, parse_problem.value_or("the body is not a JSON object"));
  }
  const auto messages = document.find("messages");
  if (messages == document.end() || !messages->is_array()) {
    return fallback(row, parse_problem.value_or("the body has no `messages` list"));
  }

  // A body of the older form has no strict reading; one that holds anything of the current form is
  // read as a current body, keeping what reads, so that one bad message or a bad goal costs only
  // itself (and makes the body not clean) instead of the whole conversation.
  bool exact = false;
  BodyDecode current = read_current(row, document, parse_problem, exact);
  if (exact || looks_current(document, *messages)) return current;
  return read_legacy(row, document, std::move(parse_problem));
}

}  // namespace kelvane::session_store
