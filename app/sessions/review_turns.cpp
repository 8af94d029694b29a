// SessionService::append_review_turn: a finished code review written into the conversation as one
// ordinary turn, so that it shows, is found by search and is part of the history an agent is
// assembled from later.
#include <string>

#include "app/session_store/database.h"
#include "app/session_store/search_text.h"
#include "app/sessions/conversation_edits.h"
#include "app/sessions/edit_positions.h"
#include "app/sessions/session_service.h"
#include "app/sessions/write_cycle.h"

namespace kelvane::sessions {
namespace {

using vintrel::Err;
using vintrel::kernel::Message;

}  // namespace

Result<std::uint64_t, AppError>
SessionService::append_review_turn(std::string_view session_id, std::string_view request,
                                   std::string_view conclusion, std::uint64_t started_at,
                                   std::uint64_t completed_at) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  const std::unique_lock writers = session_store::lock_writers(db_path_);
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return Err(database_error(tx.error()));
  VINTREL_TRY(SessionRow row, load_row(db, session_id));
  BodyDecode read = session_store::parse_stored_session(row);
  if (!read.clean()) return Err(AppError::msg(kReviewUnreadableBody));
  session_store::StoredSession& session = read.session;

  session.messages.push_back(Message::user(std::string(request)));
  session.messages.push_back(Message::assistant(std::string(conclusion), {}));
  // The turns before the review keep their times (zeros where none were recorded), so the
  // review's own times land on the review's turn.
  const std::size_t turns = count_kernel_turns(session.messages);
  const std::size_t before = turns > 0 ? turns - 1 : 0;
  session.turn_started_at.resize(before, 0);
  session.turn_completed_at.resize(before, 0);
  session.turn_started_at.push_back(started_at);
  session.turn_completed_at.push_back(completed_at);
  session.updated_at =
      static_cast<std::uint64_t>(session_store::ms_since_epoch(clock_->wall_now()));

  row.name = session.name;
  row.message_count = static_cast<std::int64_t>(session.messages.size());
  row.body = session_store::to_body(session);
  row.updated_at = session_store::ms_since_epoch(clock_->wall_now());
  const std::string search_text = session_store::build_search_text(row.name, session.messages);
  if (auto written = session_store::write_session(db, row, search_text); !written) {
    return Err(database_error(written.error()));
  }
  if (auto committed = tx->commit(); !committed) return Err(database_error(committed.error()));
  return static_cast<std::uint64_t>(turns);
}

}  // namespace kelvane::sessions
