#include "engine/kernel/agent/tool_batch.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/kernel/agent/job.h"
#include "engine/kernel/agent/text_fill.h"
#include "engine/kernel/agent/turn_guards.h"
#include "engine/kernel/agent/turn_waiter.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::kernel {
namespace {

constexpr std::string_view kTruncatedArguments =
    "Tool call not executed: the assistant hit its output-token limit (finish_reason=length) "
    "before the arguments finished streaming, so the recorded arguments are truncated and unsafe "
    "to run. Do NOT retry by re-emitting the same large payload — split the work into smaller "
    "calls (for write_file/edit_file: write the first chunk, then append the rest with successive "
    "edit_file calls; for a large file, create it then grow it section by section).";
constexpr std::string_view kBlockedByPolicyStop =
    "blocked: another call in this batch terminated the turn by policy";
// {} the tool name.
constexpr std::string_view kUnknownTool = "unknown or unmounted tool: {}";
// {} the middleware's reason.
constexpr std::string_view kBlocked = "blocked: {}";
constexpr std::string_view kCancelledWhileRunning = "(cancelled — side effects unknown)";
constexpr std::string_view kImagesAttached =
    "[Images returned by the tool calls above are attached for you to view.]";

// What was decided for one call of the reply before anything ran.
struct CallPlan {
  enum class Kind { Skip, Answer, Run };
  Kind kind = Kind::Skip;
  ToolCall call;
  std::shared_ptr<Tool> tool;  // Run
  std::string text;            // Answer
  bool is_error = false;       // Answer
  bool stops_turn = false;     // Answer: a denial that ends the turn by policy
  std::optional<PolicyNotice> notice;
};

// What one call left for the result stage; no result when the turn was cancelled first.
struct CallSlot {
  std::optional<ToolResult> result;
  std::optional<PolicyNotice> notice;
};

CallPlan answer(ToolCall call, std::string text, bool is_error) {
  CallPlan plan;
  plan.kind = CallPlan::Kind::Answer;
  plan.call = std::move(call);
  plan.text = std::move(text);
  plan.is_error = is_error;
  return plan;
}

// Plans every call in order; runs on a job because a middleware may wait for the host.
std::vector<CallPlan> plan_calls(RunningAgent& agent, const MountedToolsSnapshot& tools,
                                 const std::vector<ToolCall>& calls, bool cut_by_output_limit) {
  std::vector<CallPlan> plans;
  std::unordered_set<std::string> planned_ids;
  bool policy_stop = false;
  for (const ToolCall& call : calls) {
    if (!planned_ids.insert(call.id).second) {
      plans.push_back(CallPlan{});  // a repeated id gets no result
      continue;
    }
    if (cut_by_output_limit) {
      plans.push_back(answer(call, std::string(kTruncatedArguments), true));
      continue;
    }
    if (policy_stop) {
      plans.push_back(answer(call, std::string(kBlockedByPolicyStop), true));
      continue;
    }
    std::shared_ptr<Tool> tool = tools.get(call.name);
    if (tool == nullptr) {
      plans.push_back(answer(call, fill_text(kUnknownTool, {call.name}), true));
      continue;
    }

    ToolCall gated = call;
    std::optional<CallPlan> denied;
    for (const std::shared_ptr<ToolMiddleware>& middleware : agent.agent.middleware) {
      const BeforeOutcome outcome = middleware->before(gated, *tool, agent.requests);
      if (outcome.asks_next()) continue;
      if (outcome.is<BeforeOutcome::Allow>()) break;
      denied = answer(gated, fill_text(kBlocked, {*outcome.denial_reason()}), true);
      denied->stops_turn = outcome.stops_turn();
      if (const auto* with = outcome.get_if<BeforeOutcome::DenyAndStopWithNotice>()) {
        denied->notice = with->notice;
      }
      break;
    }
    if (denied) {
      if (denied->stops_turn) {
        // Nothing of this batch runs once a call ends the turn by policy.
        policy_stop = true;
        for (CallPlan& earlier : plans) {
          if (earlier.kind != CallPlan::Kind::Run) continue;
          earlier = answer(std::move(earlier.call), std::string(kBlockedByPolicyStop), true);
        }
      }
      plans.push_back(std::move(*denied));
      continue;
    }
    CallPlan run;
    run.kind = CallPlan::Kind::Run;
    run.call = std::move(gated);
    run.tool = std::move(tool);
    plans.push_back(std::move(run));
  }
  return plans;
}

std::filesystem::path call_working_dir(const RunningAgent& agent) {
  if (agent.working_dir != nullptr) return agent.working_dir->get();
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  return error ? std::filesystem::path() : current;
}

// Runs one planned call on its own thread; the call's result wins over a cancellation that comes
// in the same instant.
std::optional<CallSlot> run_call(Turn& turn, const CallPlan& plan) {
  if (turn.cancel.is_cancelled()) return CallSlot{};
  RunningAgent& agent = turn.agent;
  Job<CallSlot> job("vintrel-tool", turn.cancel, [&agent, &plan](const CancellationToken& cancel) {
    Sender<AgentEvent> events = agent.events;
    const std::string id = plan.call.id;
    ToolContext context{call_working_dir(agent), agent.requests.requester(), cancel,
                        ProgressSink::with_source_id(id, [events, id](std::string_view chunk) {
                          (void)events.send(AgentEvent::ToolOutputChunk{id, std::string(chunk)});
                        })};
    agent.requests.emit(AgentEvent::ToolCallStarted{plan.call});
    ToolResult result = plan.tool->execute(plan.call.arguments, context);
    result.call_id = plan.call.id;
    std::optional<PolicyNotice> notice = plan.tool->take_policy_intervention(result);
    return CallSlot{std::move(result), std::move(notice)};
  });
  switch (turn.waiter.wait(&job, std::nullopt, WaitOrder::ResultFirst)) {
  case Wake::Ready: return job.take();
  case Wake::Dropped: return std::nullopt;
  case Wake::Cancelled:
  case Wake::TimedOut: break;
  }
  // The tool may have done part of its work; the model is told it cannot know which.
  return CallSlot{ToolResult{plan.call.id, std::string(kCancelledWhileRunning), {}, true},
                  std::nullopt};
}

}  // namespace

TurnStep run_tool_batch(Turn& turn, const std::vector<ToolCall>& calls, bool cut_by_output_limit) {
  if (turn.cancel.is_cancelled()) return TurnStep::cancel();

  std::vector<CallPlan> plans;
  {
    RunningAgent& agent = turn.agent;
    const MountedToolsSnapshot& tools = *turn.tools;
    Job<std::vector<CallPlan>> planning(
        "vintrel-plan", CancellationToken(),
        [&agent, &tools, &calls, cut_by_output_limit](const CancellationToken&) {
          return plan_calls(agent, tools, calls, cut_by_output_limit);
        });
    if (turn.waiter.wait(&planning, std::nullopt, WaitOrder::IgnoreCancel) == Wake::Dropped) {
      return TurnStep::drop();
    }
    plans = std::move(*planning.take());
  }

  std::vector<CallSlot> slots(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const CallPlan& plan = plans[i];
    if (plan.kind == CallPlan::Kind::Answer) {
      slots[i].result = ToolResult{plan.call.id, plan.text, {}, plan.is_error};
    } else if (plan.kind == CallPlan::Kind::Run) {
      std::optional<CallSlot> slot = run_call(turn, plan);
      if (!slot) return TurnStep::drop();
      slots[i] = std::move(*slot);
    }
  }
  const bool cancelled = turn.cancel.is_cancelled();

  bool policy_stop = false;
  // A middleware's notice, given while planning, comes before any a tool hands out.
  std::optional<PolicyNotice> notice;
  for (const CallPlan& plan : plans) {
    if (plan.notice && !notice) notice = plan.notice;
  }
  std::vector<ImageContent> images;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    CallSlot& slot = slots[i];
    if (!slot.result) continue;
    if (slot.notice) {
      policy_stop = true;
      if (!notice) notice = std::move(slot.notice);
    }
    ToolResult& result = *slot.result;
    if (result.is_error) turn.hooks().on_error(result.output);
    for (ImageContent& image : result.images) images.push_back(std::move(image));
    turn.emit(
        AgentEvent::ToolCallResult{ToolResult{result.call_id, result.output, {}, result.is_error}});
    turn.conversation.push(Message::tool_result(result.call_id, result.output, result.is_error));
    if (plans[i].stops_turn) policy_stop = true;
  }

  if (cancelled) return TurnStep::cancel();
  if (policy_stop) {
    if (notice) turn.emit(AgentEvent::PolicyStop{notice->text, notice->value});
    return TurnStep::finish(StopReason::PolicyDenied);
  }
  if (!images.empty()) {
    turn.conversation.push(Message::synthetic_user_with_images(kImagesAttached, std::move(images)));
  }
  return after_tool_batch(turn);
}

}  // namespace vintrel::kernel
