// One tool call of a batch, from waiting for its turn to its result.
//
// The batch (tool_batch.h) starts `execute_call` on a thread of its own for every call it decided
// to run, and takes the results in call order once all of them are done. A call waits at the
// batch's gate (its permits and its exclusivity lock, batch_gate.h), then checks what happened
// meanwhile: a cancelled turn leaves it without a result, a policy stop elsewhere in the batch
// answers it as blocked. A call that is not parallel-safe and matches a result confirmed earlier
// in the turn (same tool object, same canonical arguments, same working directory) returns that
// result instead of running again: after a stream interruption the model may ask for a write it
// already made, and it must not happen twice. Otherwise the tool runs with its context; when the
// turn is cancelled before the tool returns, the result says that its side effects are unknown.
//
//   CallInputs inputs{.index = i, .ticket = n, .call = call, .tool = tool,
//                     .parallel_safe = tool->parallel_safe(call.arguments), .gate = &gate, ...};
//   Job<std::optional<ExecutedCallResult>> job("vintrel-tool", turn_cancel,
//       [inputs](const CancellationToken& cancel) { return execute_call(inputs, cancel); });
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/kernel/agent/batch_gate.h"
#include "engine/kernel/agent/builder.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/kernel/event.h"
#include "engine/kernel/message.h"
#include "engine/kernel/request.h"
#include "engine/kernel/tool.h"

namespace vintrel::kernel {

inline constexpr std::string_view kBlockedByPolicyStop =
    "blocked: another call in this batch terminated the turn by policy";
inline constexpr std::string_view kConfirmedResultReused =
    "[Recovery: confirmed result reused; tool not executed again]";
inline constexpr std::string_view kCancelledWhileRunning = "(cancelled — side effects unknown)";

// A tool call that completed cleanly in this turn, kept so that a round replayed after a stream
// interruption does not run it twice.
struct ConfirmedToolResult {
  std::shared_ptr<Tool> tool;
  std::string canonical_arguments;
  std::filesystem::path working_dir;
  ToolResult result;
};

// What one call of a batch yields.
struct ExecutedCallResult {
  std::size_t index = 0;  // the call's place in the batch
  ToolResult result;      // its call id is always the call's
  std::optional<std::filesystem::path> working_dir{};
  std::optional<PolicyNotice> notice{};
  // A reused result: the middleware saw it when it was first produced.
  bool skip_after = false;
};

struct CallInputs {
  std::size_t index = 0;
  // The call's place in the gate's queue: its number among the calls of the batch that run.
  std::size_t ticket = 0;
  ToolCall call;
  std::shared_ptr<Tool> tool;
  bool parallel_safe = false;
  BatchGate* gate = nullptr;
  // Fires once a call of the batch ended the turn by policy.
  CancellationToken policy;
  // Null: the process's current directory.
  std::shared_ptr<SharedWorkingDir> working_dir;
  // Results confirmed earlier in the turn that a call may reuse; null when none may be.
  const std::vector<ConfirmedToolResult>* confirmed = nullptr;
  Requester requester;
  Sender<AgentEvent> events;
};

// Runs one call; `cancel` fires when the turn is cancelled. None when the turn was cancelled
// before the call's turn came.
[[nodiscard]] std::optional<ExecutedCallResult> execute_call(const CallInputs& inputs,
                                                             const CancellationToken& cancel);

}  // namespace vintrel::kernel
