#include "engine/kernel/agent/tool_call.h"

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "engine/kernel/agent/canonical_args.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::kernel {
namespace {

std::filesystem::path call_working_dir(const std::shared_ptr<SharedWorkingDir>& shared) {
  if (shared != nullptr) return shared->get();
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  return error ? std::filesystem::path() : current;
}

// The newest confirmed result of the same tool object for the same canonical arguments in the
// same directory.
const ConfirmedToolResult* find_confirmed(const CallInputs& inputs,
                                          const std::filesystem::path& working_dir) {
  if (inputs.confirmed == nullptr || inputs.confirmed->empty()) return nullptr;
  const std::string canonical = canonicalize_tool_args(inputs.call.arguments);
  for (auto it = inputs.confirmed->rbegin(); it != inputs.confirmed->rend(); ++it) {
    if (it->tool == inputs.tool && it->canonical_arguments == canonical &&
        it->working_dir == working_dir) {
      return &*it;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<ExecutedCallResult> execute_call(const CallInputs& inputs,
                                               const CancellationToken& cancel) {
  // Held until the call is done: parallel-safe calls share the lock, any other call has it alone.
  const std::optional<BatchGate::Hold> hold =
      inputs.gate->enter(inputs.ticket, inputs.parallel_safe, cancel);
  if (!hold || cancel.is_cancelled()) return std::nullopt;

  const std::string& id = inputs.call.id;
  ExecutedCallResult executed;
  executed.index = inputs.index;
  if (inputs.policy.is_cancelled()) {
    executed.result = ToolResult{id, std::string(kBlockedByPolicyStop), {}, true};
    return executed;
  }

  std::filesystem::path working_dir = call_working_dir(inputs.working_dir);
  executed.working_dir = working_dir;

  // Only calls that may change something are worth the search: a parallel-safe call is cheap to
  // repeat and its answer may have changed since.
  if (!inputs.parallel_safe) {
    if (const ConfirmedToolResult* confirmed = find_confirmed(inputs, working_dir)) {
      executed.result = confirmed->result;
      executed.result.call_id = id;
      executed.result.output =
          std::string(kConfirmedResultReused) + "\n" + confirmed->result.output;
      executed.skip_after = true;
      return executed;
    }
  }

  ToolResult result;
  const auto ended_by_cancel = std::make_shared<std::atomic<bool>>(false);
  {
    Sender<AgentEvent> events = inputs.events;
    const ToolContext context{
        .working_dir = working_dir,
        .requester = inputs.requester,
        .cancel = cancel,
        .progress = ProgressSink::with_source_id(
            id,
            [events, id](std::string_view text) {
              (void)events.send(AgentEvent::ToolOutputChunk{id, std::string(text)});
            }),
        .request_ended_by_cancel = ended_by_cancel};
    (void)inputs.events.send(AgentEvent::ToolCallStarted{inputs.call});
    result = inputs.tool->execute(inputs.call.arguments, context);
  }
  // The tool returned, but the turn was cancelled first: the model is told that it cannot know
  // how far the call got. A tool whose host request the cancellation answered finished on that
  // answer, at the instant of the cancel; the tool is looked at first, so its own result stands.
  if (cancel.is_cancelled() && !ended_by_cancel->load()) {
    result = ToolResult{id, std::string(kCancelledWhileRunning), {}, true};
  }
  result.call_id = id;

  executed.notice = inputs.tool->take_policy_intervention(result);
  if (executed.notice) inputs.policy.cancel();
  executed.result = std::move(result);
  return executed;
}

}  // namespace vintrel::kernel
