/*
 * Loads a session row, lets the caller change it and stores the result together with the text it
 * is searched by. Control runs one way: open the database, take the writers' lock, begin the
 * transaction, load, decode, change, write, commit. A failure at one of these steps returns at
 * once, before the commit. What is stored for the body and the search text depends on whether the
 * decode was clean.
 */
#include "app/sessions/write_cycle.h"

#include <optional>
#include <string>

#include "app/session_store/database.h"
#include "app/session_store/listings.h"
#include "app/session_store/search_text.h"
#include "app/session_store/stored_goal.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/session_service.h"
#include "engine/toolkit/json.h"

namespace kelvane::sessions {

using session_store::BodyDecode;
using session_store::SessionRow;
using vintrel::Err;

errors::AppError database_error(const sqlite::Error& error) {
  return errors::AppError::msg(error.message);
}

bool body_goal_is_active(const BodyDecode& read) {
  // A decoded goal decides alone; the raw JSON is consulted when there is none, and there a
  // missing or non-string status counts as not active.
  if (read.session.goal) return read.session.goal->status == session_store::GoalStatus::Active;
  const std::optional<vintrel::json::Json>& goal = read.unread_goal;
  if (!goal || !goal->is_object()) return false;
  const auto status = goal->find("status");
  return status != goal->end() && status->is_string() &&
         status->get<std::string>() ==
             session_store::goal_status_text(session_store::GoalStatus::Active);
}

std::string renamed_search_text(std::string_view text, std::string_view old_name,
                                std::string_view new_name) {
  // The name is the text's first line (build_search_text); a text that does not begin with the old
  // name was indexed otherwise and is kept as it is.
  const bool leads = text.starts_with(old_name) &&
                     (text.size() == old_name.size() || text[old_name.size()] == '\n');
  // With old name "Plan" and new name "Trip", "Plan\nhello" becomes "Trip\nhello", while
  // "Plans\nhello" is kept because 's' follows the name, not a line break.
  if (!leads) return std::string(text);
  return std::string(new_name) + std::string(text.substr(old_name.size()));
}

vintrel::Result<void, errors::AppError> run_write_cycle(const std::filesystem::path& db_path,
                                                        const vintrel::Clock& clock,
                                                        std::string_view session_id,
                                                        const CycleChange& change) {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path));
  // Declared before the transaction, so it is released after the transaction object is gone.
  const std::unique_lock writers = session_store::lock_writers(db_path);
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return Err(database_error(tx.error()));
  VINTREL_TRY(SessionRow row, SessionService::load_row(db, session_id));
  BodyDecode read = session_store::parse_stored_session(row);
  // Copied before the change runs, since the change may overwrite row.name.
  const std::string old_name = row.name;

  VINTREL_TRY_VOID(change(row, read));

  std::string search_text;
  if (read.clean()) {
    read.session.updated_at =
        static_cast<std::uint64_t>(session_store::ms_since_epoch(clock.wall_now()));
    // On this path the session's name replaces the row's, so a rename has to set read.session.name
    // as well as row.name.
    row.name = read.session.name;
    row.message_count = static_cast<std::int64_t>(read.session.messages.size());
    row.body = session_store::to_body(read.session);
    search_text = session_store::build_search_text(row.name, read.session.messages);
  } else {
    // The outer result reports a store error; an empty inner value means no text was indexed yet,
    // so one is built from what was read.
    auto kept = session_store::indexed_text(db, row.id);
    if (!kept) return Err(database_error(kept.error()));
    search_text = *kept ? renamed_search_text(**kept, old_name, row.name)
                        : session_store::build_search_text(row.name, read.session.messages);
  }
  // A second reading, after the body's, as every writer of the row takes it.
  row.updated_at = session_store::ms_since_epoch(clock.wall_now());
  if (auto written = session_store::write_session(db, row, search_text); !written) {
    return Err(database_error(written.error()));
  }
  if (auto committed = tx->commit(); !committed) return Err(database_error(committed.error()));
  return {};
}

}  // namespace kelvane::sessions
