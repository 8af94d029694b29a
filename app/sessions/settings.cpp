// SessionService: the settings, the expert, plan mode and the turn marks.
#include <string>
#include <utility>

#include "app/session_store/database.h"
#include "app/session_store/listings.h"
#include "app/session_store/search_text.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/persona_message.h"
#include "app/sessions/session_service.h"
#include "app/sessions/settings.h"
#include "app/sessions/write_cycle.h"

namespace kelvane::sessions {
namespace {

using session_settings::permission_mode_text;
using vintrel::Err;

// The row keeps its permission as text, so mode checks below compare text with text.
const std::string kPlanText(permission_mode_text(PermissionMode::Plan));
const std::string kPlanFallbackText(permission_mode_text(PermissionMode::AcceptEdits));

// An empty text clears the column.
std::optional<std::string> text_or_none(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// Applies the present members in one write cycle, then loads the session again so the caller gets
// the stored state. An error from the callback returns before that load.
Result<SessionMeta, AppError> SessionService::update_settings(std::string_view session_id,
                                                              const SettingsUpdate& update) const {
  VINTREL_TRY_VOID(run_write_cycle(
      db_path_, *clock_, session_id,
      [&](SessionRow& row, BodyDecode& read) -> Result<void, AppError> {
        // Presence alone counts: sending the model already in use is refused too while a goal
        // runs. Permission and reasoning effort alone pass. The check comes first, so a refusal
        // leaves the row untouched.
        if ((update.model || update.provider) && body_goal_is_active(read)) {
          return Err(AppError::msg(kModelChangeDuringGoal));
        }
        // Copied before the overwrite, because the persona step below needs the old model to tell
        // a real change from a repeat.
        const std::optional<std::string> stored_model = row.model;
        if (update.model) row.model = text_or_none(*update.model);
        if (update.permission) {
          const std::string next(permission_mode_text(*update.permission));
          const bool was_plan = row.permission == kPlanText;
          const bool to_plan = next == kPlanText;
          // An explicit choice of another mode overrides the remembered one, so nothing is
          // restored later.
          if (was_plan && !to_plan) {
            row.permission_before_plan.reset();
          } else if (!was_plan && to_plan) {
            // Only a real entry into plan mode counts. From AcceptEdits with generation 3, this
            // remembers AcceptEdits and moves to 4; a second request for Plan takes neither
            // branch, or Plan would be remembered as the mode to return to.
            row.permission_before_plan = row.permission;
            row.plan_generation += 1;
          }
          row.permission = next;
        }
        if (update.provider) row.provider = text_or_none(*update.provider);
        if (update.reasoning_effort) row.reasoning_effort = text_or_none(*update.reasoning_effort);
        // Runs after the other assignments, so the persona is built from the updated row. A
        // cleared or unchanged model leaves the messages alone, as does a change of provider only.
        if (update.model && row.model && row.model != stored_model) {
          replace_persona_message(read.session.messages,
                                  session_persona(row, *row.model, *capabilities_, *experts_));
        }
        return {};
      }));
  return load({}, session_id);
}

// Replaces the expert, or clears it when none is given. Unlike the settings above, an empty text
// is not turned into an absent value here.
Result<SessionMeta, AppError> SessionService::set_expert(std::string_view session_id,
                                                         std::optional<std::string> expert) const {
  VINTREL_TRY_VOID(run_write_cycle(
      db_path_, *clock_, session_id,
      [&](SessionRow& row, BodyDecode& read) -> Result<void, AppError> {
        if (body_goal_is_active(read)) return Err(AppError::msg(kExpertChangeDuringGoal));
        row.expert = expert;
        // Building a persona needs a model. Without one only the expert is stored, and a later
        // update_settings that sets a model builds the message from it.
        if (row.model) {
          replace_persona_message(read.session.messages,
                                  session_persona(row, *row.model, *capabilities_, *experts_));
        }
        return {};
      }));
  return load({}, session_id);
}

// Returns to the mode held before plan mode. Calling it again is harmless: the row is left as it
// is and already_exited is set, with the metadata still loaded.
Result<ExitPlanOutcome, AppError>
SessionService::exit_plan_mode(std::string_view session_id) const {
  ExitPlanOutcome outcome;
  VINTREL_TRY_VOID(run_write_cycle(
      db_path_, *clock_, session_id, [&](SessionRow& row, BodyDecode&) -> Result<void, AppError> {
        if (row.permission != kPlanText) {
          outcome.already_exited = true;
          return {};
        }
        // A missing and an empty remembered mode both lead to the fallback, and the outcome tells
        // the caller so.
        if (row.permission_before_plan && !row.permission_before_plan->empty()) {
          row.permission = *row.permission_before_plan;
        } else {
          row.permission = kPlanFallbackText;
          outcome.restored_from_fallback = true;
        }
        // The remembered mode is dropped only after it has been copied into the permission above.
        row.permission_before_plan.reset();
        return {};
      }));
  VINTREL_TRY(outcome.meta, load({}, session_id));
  return outcome;
}

Result<void, AppError> SessionService::mark_plan_ready(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  if (auto marked = session_store::mark_plan_ready(db, session_id); !marked) {
    return Err(database_error(marked.error()));
  }
  return {};
}

Result<void, AppError> SessionService::clear_plan_ready(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  if (auto cleared = session_store::clear_plan_ready(db, session_id); !cleared) {
    return Err(database_error(cleared.error()));
  }
  return {};
}

// Records the start of a turn in the stored body. A session that is not found, or whose body does
// not parse cleanly, is left unchanged and still counts as success.
Result<void, AppError> SessionService::mark_turn_started(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  // Declared before the transaction, so on every return the transaction ends before the lock is
  // released.
  const std::unique_lock writers = session_store::lock_writers(db_path_);
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return Err(database_error(tx.error()));
  auto found = session_store::get_row(db, session_id);
  if (!found) return Err(database_error(found.error()));
  if (*found) {
    SessionRow& row = **found;
    BodyDecode read = session_store::parse_stored_session(row);
    // The body is written back whole from the parsed session, so a partial parse must not reach
    // the write.
    if (read.clean()) {
      const auto now =
          static_cast<std::uint64_t>(session_store::ms_since_epoch(clock_->wall_now()));
      std::vector<std::uint64_t>& started = read.session.turn_started_at;
      const std::vector<std::uint64_t>& completed = read.session.turn_completed_at;
      // Older turns without a recorded start take their completion time; an open turn (one start
      // more than completions) keeps its earlier start.
      while (started.size() < completed.size()) started.push_back(completed[started.size()]);
      // With 3 completions and 1 start, the loop fills up to 3 starts and this adds the fourth. A
      // repeated call then finds 4 against 3 and adds nothing.
      if (started.size() == completed.size()) started.push_back(now);
      // Surplus starts are cut from the end: 6 starts against 3 completions become 4.
      if (started.size() > completed.size() + 1) started.resize(completed.size() + 1);
      read.session.updated_at = now;
      row.updated_at = static_cast<std::int64_t>(now);
      // Serialized only after the time lists and updated_at are final; later changes to the
      // session would not be stored.
      row.body = session_store::to_body(read.session);
      const std::string search_text =
          session_store::build_search_text(read.session.name, read.session.messages);
      if (auto written = session_store::write_session(db, row, search_text); !written) {
        return Err(database_error(written.error()));
      }
    }
  }
  if (auto committed = tx->commit(); !committed) return Err(database_error(committed.error()));
  return {};
}

Result<bool, AppError> SessionService::goal_is_active(std::string_view session_id) const {
  VINTREL_TRY(BodyDecode read, read_stored_session(session_id));
  return body_goal_is_active(read);
}

// An empty optional means the session is not a fork; an error means a read failed.
Result<std::optional<ForkedFromInfo>, AppError>
SessionService::forked_from(std::string_view session_id) const {
  VINTREL_TRY(sqlite::Connection db, session_store::open_db(db_path_));
  VINTREL_TRY(SessionRow row, load_row(db, session_id));
  const BodyDecode read = session_store::parse_stored_session(row);
  if (!read.session.forked_from) return std::optional<ForkedFromInfo>();
  const session_store::ForkOrigin& origin = *read.session.forked_from;
  // A parent that no longer exists is not an error: only its metadata stays unset, since the
  // boundary and worktree details come from the fork's own body.
  auto parent = session_store::get_row(db, origin.session_id);
  if (!parent) return Err(database_error(parent.error()));
  ForkedFromInfo info;
  if (*parent) info.parent = session_store::row_to_meta(**parent);
  info.boundary = origin.message_count;
  info.is_worktree = origin.worktree;
  info.worktree_log = origin.worktree_log;
  return std::optional<ForkedFromInfo>(std::move(info));
}

}  // namespace kelvane::sessions
