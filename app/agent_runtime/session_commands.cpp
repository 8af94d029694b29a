/*
 * Changes a stored session together with the agent that may be running from it. Permission
 * changes, deletion and the edit cut run under the session's edit lock, while the other settings
 * go straight to the store. Deletion and the cut stop the agent before the store changes. A
 * permission change and a deletion give up on a lock that stays taken, whereas the edit cut waits
 * for as long as it takes.
 */
#include "app/agent_runtime/session_commands.h"
#include "app/sessions/session_service.h"
#include "app/sessions/settings.h"

#include <mutex>
#include <utility>

namespace kelvane::agent_runtime {
namespace {

using session_settings::PermissionMode;
using session_store::SessionMeta;

// Holds the session's edit lock when it was free within `kEditLockWait` by the registry's clock.
class BoundedEditLock {
 public:
  // A wait that times out still constructs the object, so callers must ask `held()` before they
  // touch the session. `held_` is initialised through `lock_`, which therefore has to be declared
  // first.
  BoundedEditLock(AgentRegistry& registry, std::string_view session_id)
      : lock_(registry.session_edit_lock(session_id)),
        held_(lock_->try_lock_until(*registry.clock(), registry.clock()->now() + kEditLockWait)) {}
  // A copy would release the same lock a second time.
  BoundedEditLock(const BoundedEditLock&) = delete;
  BoundedEditLock& operator=(const BoundedEditLock&) = delete;
  ~BoundedEditLock() {
    if (held_) lock_->unlock();
  }
  [[nodiscard]] bool held() const { return held_; }

 private:
  // Shared ownership keeps the lock object alive until the destructor has released it.
  std::shared_ptr<SessionLock> lock_;
  bool held_;
};

// Looks at the new mode alone, not at the one it replaces, so a step from manual to plan also
// counts as stricter.
bool stricter(PermissionMode mode) {
  return mode == PermissionMode::Plan || mode == PermissionMode::Manual;
}

vintrel::Result<SessionMeta, AppError>
change_permission(AgentRegistry& registry, const SettingsChange& change, PermissionMode mode) {
  if (change.model || change.provider || change.reasoning_effort) {
    return vintrel::Err(AppError::msg(kPermissionNotAlone));
  }
  const BoundedEditLock lock(registry, change.session_id);
  if (!lock.held()) return vintrel::Err(AppError::msg(kPermissionLockBusy));
  if (mode == PermissionMode::Plan) {
    // Turn, goal phase and stored goal are all read under the lock, and a goal that cannot be
    // looked up refuses the change instead of passing for an inactive one.
    const bool busy = registry.is_session_busy(change.session_id);
    const auto phase = registry.goal_phase_for(change.session_id);
    VINTREL_TRY(const bool active, registry.sessions()->goal_is_active(change.session_id));
    VINTREL_TRY_VOID(plan_admission_decision(busy, phase, active));
  }
  const sessions::SettingsUpdate update{.permission = mode};
  if (stricter(mode)) {
    // The agent obeys the stricter mode even when storing it fails.
    (void)registry.write_live_permission(change.session_id, mode);
    // If this fails on a change from auto to manual, the row still says auto while a running agent
    // was already given manual; the caller gets the store's error.
    return registry.sessions()->update_settings(change.session_id, update);
  }
  VINTREL_TRY(SessionMeta meta, registry.sessions()->update_settings(change.session_id, update));
  (void)registry.write_live_permission(change.session_id, mode);
  return meta;
}

}  // namespace

vintrel::Result<SessionMeta, AppError> update_settings(AgentRegistry& registry,
                                                       const SettingsChange& change) {
  if (change.permission) return change_permission(registry, change, *change.permission);
  // A reasoning effort alone passes even while a goal converges. Sent together with a model or
  // provider, it is refused along with them and nothing is stored.
  if ((change.model || change.provider) &&
      goal_converging(registry.goal_phase_for(change.session_id))) {
    return vintrel::Err(AppError::msg(sessions::kModelChangeDuringGoal));
  }
  return registry.sessions()->update_settings(change.session_id,
                                              {.model = change.model,
                                               .provider = change.provider,
                                               .reasoning_effort = change.reasoning_effort});
}

vintrel::Result<session_store::ExitPlanOutcome, AppError>
exit_plan_mode(AgentRegistry& registry, std::string_view /*working_dir*/,
               std::string_view session_id) {
  if (registry.is_session_busy(session_id)) return vintrel::Err(AppError::msg(kExitPlanBusy));
  VINTREL_TRY(session_store::ExitPlanOutcome outcome,
              registry.sessions()->exit_plan_mode(session_id));
  // The mode passed on is the one the store restored. When plan mode had been left before, the
  // agent's live mode is not touched.
  if (!outcome.already_exited) {
    (void)registry.write_live_permission(session_id, outcome.meta.permission_mode);
  }
  return outcome;
}

vintrel::Result<void, AppError>
delete_session(AgentRegistry& registry, std::string_view working_dir, std::string_view session_id) {
  // Under the lock a start cannot put a new agent in place between the teardown and the delete.
  const BoundedEditLock lock(registry, session_id);
  if (!lock.held()) return vintrel::Err(AppError::msg(kDeleteLockBusy));
  registry.teardown_session(session_id, TeardownActor::SessionDelete);
  // The agent is already down at this point, so an error from the store does not mean that nothing
  // happened.
  return registry.sessions()->delete_session(working_dir, session_id);
}

vintrel::Result<sessions::TruncateForEditResult, AppError>
truncate_for_edit(AgentRegistry& registry, const EditCut& cut) {
  const std::shared_ptr<SessionLock> lock = registry.session_edit_lock(cut.session_id);
  // Held through the cut: a start that came in between would rebuild the agent from the
  // conversation before the cut and save it back over the cut.
  std::lock_guard held(*lock);
  // The check has to come after the lock: made before it, a turn could begin while this call still
  // waits, and the teardown would hit a working session.
  if (registry.is_session_busy(cut.session_id)) {
    registry.journal().teardown_rejected(cut.session_id,
                                         registry.turn_id_for(cut.session_id).value_or(""),
                                         TeardownActor::EditResend, "lease_held");
    return vintrel::Err(AppError::msg(kEditWhileBusy));
  }
  registry.teardown_session(cut.session_id, TeardownActor::EditResend);
  std::optional<std::string_view> client_id;
  // The view borrows the text inside `cut`, which outlives the store call.
  if (cut.client_message_id) client_id = *cut.client_message_id;
  return registry.sessions()->truncate_for_edit(cut.working_dir, cut.session_id, cut.message_index,
                                                cut.source_content, cut.user_ordinal, client_id);
}

}  // namespace kelvane::agent_runtime
