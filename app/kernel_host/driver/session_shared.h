// What a running session's handle, its event loop and its delivery watches share: the approval
// store, the open questions, the delivery acknowledgements and the flags, each behind its own
// mutex. No code holds two of these locks at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/kernel_host/driver/approval_store.h"
#include "app/session_store/goal_view.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::driver {

// The session's front-end emitter (event name, object payload); it never blocks.
using FrontendEmitter = std::function<void(std::string_view, vintrel::json::Json)>;

struct SessionShared {
  SessionShared(std::string session_id, FrontendEmitter emitter, const vintrel::Clock& clock)
      : approvals(std::move(session_id), std::move(emitter), clock) {}

  std::mutex approvals_mutex;
  approval_store::ApprovalStore approvals;

  // Kernel request id -> batch flag of an open request_user_input prompt.
  std::mutex user_input_mutex;
  std::map<std::uint64_t, bool> user_input_pending;

  // Delivery keys the front end acknowledged as shown; never removed.
  std::mutex acks_mutex;
  std::set<std::string, std::less<>> delivery_acks;

  std::atomic<bool> goal_active{false};
  // The goal controller's view of a kernel turn in progress, published after every input.
  std::atomic<bool> goal_turn_running{false};
  // Idle until a goal controller runs the session's goal.
  mutable std::mutex goal_phase_mutex;
  goal::GoalRuntimePhase goal_phase = goal::GoalRuntimePhase::Idle;

  // Set once when the event loop has returned; `loop_ended_cv` is notified under `loop_mutex`.
  std::mutex loop_mutex;
  std::condition_variable loop_ended_cv;
  bool loop_ended = false;
};

// "approval:{call id}" and "user_input:{request id}".
[[nodiscard]] inline std::string approval_delivery_key(std::string_view call_id) {
  return "approval:" + std::string(call_id);
}
[[nodiscard]] inline std::string user_input_delivery_key(std::uint64_t request_id) {
  return "user_input:" + std::to_string(request_id);
}

}  // namespace kelvane::driver
