// The goal that the goal command tests store, over scripted runs and over the real stack alike:
// one objective, in the status the case needs.
#pragma once

#include "app/session_store/stored_goal.h"

namespace kelvane::agent_runtime::testing {

inline session_store::StoredGoal goal_with(session_store::GoalStatus status) {
  session_store::StoredGoal goal;
  goal.generation = 1;
  goal.objective = "让测试全部通过";
  goal.status = status;
  goal.auto_approve = true;
  return goal;
}

}  // namespace kelvane::agent_runtime::testing
