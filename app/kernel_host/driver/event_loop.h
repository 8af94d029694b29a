// The session driver's event loop: everything the kernel agent emits passes here, in a fixed
// order: the turn journal's terminal records, the per-session event mapper, the host's approval
// and question bookkeeping, the answers to host requests that need no person, and the front-end
// events. Approvals and questions shown to the user are watched for delivery: one that the front
// end never acknowledged within the time-out ends the turn with "request_delivery_failed".
//
// A session with a goal runs its goal controller here too: every kernel event is shown to it
// first (an event it consumes goes no further), and the loop also serves the controller's two
// inboxes, the goal commands of the IPC layer and the results of its evaluations, one input at a
// time, in arrival order, so no source starves another. After each input the goal-active flag and
// the goal phase are published into the session's shared state.
//
// The loop ends when the kernel's event channel closes: pending approvals are cancelled and a turn
// that was running is journaled and reported as cancelled.
//
//   EventLoopInputs inputs{...};
//   Task loop = Task::spawn("kelvane-driver", [in = std::move(inputs)](auto& stop) mutable {
//     run_event_loop(std::move(in), stop);
//   });
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/kernel_host/driver/auto_grant.h"
#include "app/kernel_host/driver/session_shared.h"
#include "app/kernel_host/events/error_class.h"
#include "app/kernel_host/events/tool_origin.h"
#include "app/kernel_host/goal/control.h"
#include "app/kernel_host/goal/runtime/goal_controller.h"
#include "app/kernel_host/persist/turn_journal.h"
#include "engine/i18n/texts.h"
#include "engine/kernel/event.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/clock.h"

namespace kelvane::driver {

inline constexpr vintrel::i18n::UiText kDeliveryFailedMessage{
    vintrel::i18n::TextKey::ApprovalNotDelivered};
inline constexpr std::string_view kDeliveryFailedCategory = "request_delivery_failed";

// True when the call needs no approval under the session's permission mode.
using PermissionModeTest = std::function<bool(std::string_view tool, std::string_view arguments)>;
// True when a goal run may grant the call without asking (the goal whitelist of the approval
// rules).
using GoalWhitelistTest = std::function<bool(std::string_view tool, std::string_view arguments)>;

struct EventLoopInputs {
  std::string session_id;
  vintrel::Receiver<vintrel::kernel::AgentEvent> events;
  vintrel::Sender<vintrel::kernel::AgentCommand> commands;
  std::shared_ptr<SessionShared> shared;
  PermissionModeTest permission_mode_test;
  bool interactive_user_input = true;
  FrontendEmitter emit;
  error_class::AccessMode provider_kind = error_class::AccessMode::OwnProvider;
  // Absent: every call is shown by its model-visible name.
  event_map::ToolOrigins tool_origins = nullptr;
  std::shared_ptr<std::atomic<bool>> turn_running;
  turn_journal::TurnIdSource turn_ids;
  turn_journal::TurnJournal journal;
  std::optional<vintrel::Duration> delivery_timeout;
  AutoGrantGuard auto_grant_guard;
  std::shared_ptr<const vintrel::Clock> clock;
  // Present when the session runs a goal controller; the loop builds it on its own thread.
  std::optional<goal::GoalControllerInit> goal;
  // The goal commands for this session: answered by the controller, or refused without one.
  std::optional<vintrel::Receiver<goal::GoalControlCommand>> goal_commands;
  // Absent: an auto-approving goal grants nothing by itself and every call reaches the user.
  GoalWhitelistTest goal_whitelist_test;
};

// Runs until the kernel's event channel closes or `stop` fires.
void run_event_loop(EventLoopInputs inputs, const vintrel::CancellationToken& stop);

}  // namespace kelvane::driver
