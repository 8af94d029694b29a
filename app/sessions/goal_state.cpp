// The goal operations of SessionService that change the stored goal without a running goal
// controller, and the continuation seed. Each is one write cycle (write_cycle.h): one immediate
// transaction from the row read to the commit, so concurrent changes of a session serialise at the
// database, and a body not read cleanly is never rewritten.
#include <utility>

#include "app/session_store/database.h"
#include "app/session_store/goal_view.h"
#include "app/sessions/goal_state.h"
#include "app/sessions/session_service.h"
#include "app/sessions/write_cycle.h"
#include "engine/kernel/message.h"

namespace kelvane::sessions {

using goal::GoalRuntimePhase;
using session_store::GoalStatus;
using session_store::GoalStopReason;
using session_store::StoredGoal;
using vintrel::Err;

namespace {

// The goal a change may act on. A body that was not read cleanly is kept as stored, so a change
// to its goal could not be stored: acting on it would report a change that never happened.
StoredGoal* changeable_goal(BodyDecode& read) {
  if (!read.clean() || !read.session.goal) return nullptr;
  return &*read.session.goal;
}

void pause(StoredGoal& goal, GoalStopReason reason) {
  goal.status = GoalStatus::Paused;
  goal.stop_reason = reason;
  // The interrupted stretch is not added to the elapsed times: when it ended is not known.
  goal.active_since.reset();
}

}  // namespace

Result<GoalState, AppError> SessionService::load_goal(std::string_view session_id) const {
  VINTREL_TRY(BodyDecode read, read_stored_session(session_id));
  return GoalState{read.session.goal_generation, std::move(read.session.goal)};
}

Result<GoalState, AppError>
SessionService::load_goal_recovering(std::string_view session_id) const {
  VINTREL_TRY(GoalState state, load_goal(session_id));
  if (!state.goal || state.goal->status != GoalStatus::Active) return state;
  // Only a running goal controller drives a goal, and callers ask only for sessions that are not
  // running: an active goal here was left so by an earlier run. The row is read again inside the
  // transaction, so a second caller finds the goal already paused.
  GoalState repaired;
  VINTREL_TRY_VOID(
      run_write_cycle(db_path_, *clock_, session_id, [&](SessionRow&, BodyDecode& read) {
        if (read.session.goal && read.session.goal->status == GoalStatus::Active) {
          pause(*read.session.goal, GoalStopReason::AppRestarted);
        }
        repaired = GoalState{read.session.goal_generation, read.session.goal};
        return Result<void, AppError>{};
      }));
  return repaired;
}

Result<std::string, AppError> SessionService::clear_goal(std::string_view session_id) const {
  std::string working_dir;
  VINTREL_TRY_VOID(
      run_write_cycle(db_path_, *clock_, session_id, [&](SessionRow&, BodyDecode& read) {
        if (changeable_goal(read) == nullptr)
          return Result<void, AppError>{Err(AppError::msg(kNoGoal))};
        ++read.session.goal_generation;
        read.session.goal.reset();
        working_dir = read.session.working_dir;
        return Result<void, AppError>{};
      }));
  return working_dir;
}

Result<GoalChange, AppError> SessionService::pause_goal(std::string_view session_id) const {
  GoalChange result;
  VINTREL_TRY_VOID(
      run_write_cycle(db_path_, *clock_, session_id, [&](SessionRow&, BodyDecode& read) {
        StoredGoal* goal = changeable_goal(read);
        if (goal == nullptr) return Result<void, AppError>{Err(AppError::msg(kNoGoalToPause))};
        switch (goal->status) {
        case GoalStatus::Active: pause(*goal, GoalStopReason::UserPause); break;
        case GoalStatus::Paused: break;
        case GoalStatus::BudgetLimited:
          return Result<void, AppError>{Err(AppError::msg(kGoalBudgetLimited))};
        case GoalStatus::Complete: return Result<void, AppError>{Err(AppError::msg(kGoalComplete))};
        }
        result =
            GoalChange{goal::goal_view(*goal, GoalRuntimePhase::Idle), read.session.working_dir};
        return Result<void, AppError>{};
      }));
  return result;
}

Result<GoalChange, AppError> SessionService::set_goal_auto_approve(std::string_view session_id,
                                                                   bool auto_approve) const {
  GoalChange result;
  VINTREL_TRY_VOID(
      run_write_cycle(db_path_, *clock_, session_id, [&](SessionRow&, BodyDecode& read) {
        StoredGoal* goal = changeable_goal(read);
        if (goal == nullptr) return Result<void, AppError>{Err(AppError::msg(kNoGoal))};
        goal->auto_approve = auto_approve;
        result =
            GoalChange{goal::goal_view(*goal, GoalRuntimePhase::Idle), read.session.working_dir};
        return Result<void, AppError>{};
      }));
  return result;
}

Result<std::optional<goal::GoalView>, AppError>
SessionService::pause_goal_runtime_unavailable(std::string_view session_id) const {
  std::optional<goal::GoalView> result;
  VINTREL_TRY_VOID(
      run_write_cycle(db_path_, *clock_, session_id, [&](SessionRow&, BodyDecode& read) {
        StoredGoal* goal = changeable_goal(read);
        if (goal == nullptr) return Result<void, AppError>{};
        // Only a goal that was to run is stopped by a runtime that cannot start; a complete goal
        // turned into a paused one could be resumed and would run again.
        if (goal->status == GoalStatus::Active) pause(*goal, GoalStopReason::RuntimeUnavailable);
        result = goal::goal_view(*goal, GoalRuntimePhase::Idle);
        return Result<void, AppError>{};
      }));
  return result;
}

Result<void, AppError> SessionService::inject_handoff_context(std::string_view session_id,
                                                              std::string_view acknowledgement,
                                                              std::string_view brief) const {
  return run_write_cycle(db_path_, *clock_, session_id, [&](SessionRow&, BodyDecode& read) {
    if (!read.clean()) return Result<void, AppError>{Err(AppError::msg(kSeedOnUnreadableBody))};
    read.session.messages.push_back(vintrel::kernel::Message::synthetic_user(std::string(brief)));
    vintrel::kernel::Message reply =
        vintrel::kernel::Message::assistant(std::string(acknowledgement), {});
    reply.synthetic = true;
    read.session.messages.push_back(std::move(reply));
    return Result<void, AppError>{};
  });
}

}  // namespace kelvane::sessions
