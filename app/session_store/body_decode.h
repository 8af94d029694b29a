// Reading a stored session body (`sessions.body`) for use: `parse_stored_session` never fails, and
// says whether what it returns is the whole of what the body holds (`clean()`), and if not, why.
//
// A body is read, in this order, as the current form (strict), as the current form with faults
// (every field and every message that reads is kept), as the older form (its messages converted by
// `migrate_core_messages`), or not at all (the conversation is empty; the row gives the title, the
// folder and the times). The working folder always comes from the row's column.
//
// The flag protects the stored body: writing back a session that was not read cleanly would replace
// a conversation that is still on disk, perhaps only one bad message away from readable, by what
// little could be read of it. The row writers refuse such a write themselves (rows.h), so an
// operation that forgets to look at the flag still cannot destroy the body.
//
//   BodyDecode read = parse_stored_session(row);
//   if (!read.clean()) return Err(AppError::msg(...));   // or leave the body alone
//   read.session.name = new_name;
#pragma once

#include <optional>
#include <string>

#include "app/session_store/rows.h"
#include "app/session_store/stored_session.h"

namespace kelvane::session_store {

// Which reading gave the session.
enum class BodyForm {
  Current,     // the current form, possibly with faults or with converted older messages
  Legacy,      // the older form, its messages converted
  Unreadable,  // not JSON, not an object, or no `messages` list: the row's fall-back
};

struct BodyDecode {
  StoredSession session;
  BodyForm form = BodyForm::Unreadable;
  // Why the session is not the whole body (the first reason); none when it is: the write-back flag.
  std::optional<std::string> problem;
  // Why the goal record does not read (a missing or mistyped key, an unknown enumeration text, a
  // repeated key); none when it does or when there is none. Such a goal also sets `problem` and
  // leaves `session.goal` empty, while the messages are kept.
  std::optional<std::string> goal_problem;
  // The goal value as stored when it does not read, for checks that must fail closed (a goal whose
  // status still says "active" keeps guarding the session).
  std::optional<vintrel::json::Json> unread_goal;

  [[nodiscard]] bool clean() const { return !problem.has_value(); }
  [[nodiscard]] bool goal_clean() const { return !goal_problem.has_value(); }
};

// Decodes the row's body (its `id`, `name`, `working_dir`, `created_at` and `updated_at` give the
// values the body cannot). Never fails.
[[nodiscard]] BodyDecode parse_stored_session(const SessionRow& row);

}  // namespace kelvane::session_store
