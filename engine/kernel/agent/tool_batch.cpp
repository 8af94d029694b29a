#include "engine/kernel/agent/tool_batch.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/kernel/agent/batch_gate.h"
#include "engine/kernel/agent/canonical_args.h"
#include "engine/kernel/agent/job.h"
#include "engine/kernel/agent/tool_call.h"
#include "engine/kernel/agent/turn_guards.h"
#include "engine/kernel/agent/turn_waiter.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::kernel {
namespace {

constexpr const char* kMaxParallelToolsVariable = "VINTREL_MAX_PARALLEL_TOOLS";

constexpr std::string_view kTruncatedArguments =
    "Tool call not executed: the assistant hit its output-token limit (finish_reason=length) "
    "before the arguments finished streaming, so the recorded arguments are truncated and unsafe "
    "to run. Do NOT retry by re-emitting the same large payload — split the work into smaller "
    "calls (for write_file/edit_file: write the first chunk, then append the rest with successive "
    "edit_file calls; for a large file, create it then grow it section by section).";
constexpr std::string_view kDuplicateCall =
    "[duplicate call — identical tool and arguments to an earlier call this turn; result already "
    "returned above]";
// {} the tool name.
constexpr std::string_view kUnknownTool = "unknown or unmounted tool: {}";
// {} the middleware's reason.
constexpr std::string_view kBlocked = "blocked: {}";
constexpr std::string_view kImagesAttached =
    "[Images returned by the tool calls above are attached for you to view.]";
// {} the turn id, then the round.
constexpr std::string_view kBatchId = "batch_{}_{}";
// {} the bytes left out, then the text's length.
constexpr std::string_view kCapMarker = "…[truncated: {} of {} bytes elided by kernel cap]…";

// What was decided for one call of the reply before anything ran.
struct CallPlan {
  enum class Kind { Skip, Answer, Run };
  Kind kind = Kind::Skip;
  ToolCall call;
  std::shared_ptr<Tool> tool;  // Run
  bool parallel_safe = false;  // Run
  std::string text;            // Answer
  bool is_error = false;       // Answer
  bool stops_turn = false;     // Answer: a denial that ends the turn by policy
};

struct Planning {
  std::vector<CallPlan> plans;
  bool policy_stop = false;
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
Planning plan_calls(const RunningAgent& agent, const MountedToolsSnapshot& tools,
                    const std::vector<ToolCall>& calls, bool cut_by_output_limit) {
  Planning planning;
  std::vector<CallPlan>& plans = planning.plans;
  std::set<std::string> planned_ids;
  std::set<ToolCallDedupKey> planned_runs;
  for (const ToolCall& call : calls) {
    if (!planned_ids.insert(call.id).second) {
      plans.push_back(CallPlan{});  // a repeated id gets no result
      continue;
    }
    if (cut_by_output_limit) {
      plans.push_back(answer(call, std::string(kTruncatedArguments), true));
      continue;
    }
    if (planning.policy_stop) {
      plans.push_back(answer(call, std::string(kBlockedByPolicyStop), true));
      continue;
    }
    ToolCallDedupKey key = tool_call_dedup_key(call);
    if (planned_runs.contains(key)) {
      plans.push_back(answer(call, std::string(kDuplicateCall), false));
      continue;
    }
    std::shared_ptr<Tool> tool = tools.get(call.name);
    if (tool == nullptr) {
      plans.push_back(answer(call, text::fill_text(kUnknownTool, {call.name}), true));
      continue;
    }

    ToolCall gated = call;
    std::optional<CallPlan> denied;
    for (const std::shared_ptr<ToolMiddleware>& middleware : agent.agent.middleware) {
      const BeforeOutcome outcome = middleware->before(gated, *tool, agent.requests);
      if (outcome.asks_next()) continue;
      if (outcome.is<BeforeOutcome::Allow>()) break;
      denied = answer(gated, text::fill_text(kBlocked, {*outcome.denial_reason()}), true);
      denied->stops_turn = outcome.stops_turn();
      if (const auto* with = outcome.get_if<BeforeOutcome::DenyAndStopWithNotice>()) {
        planning.notice = with->notice;
      }
      break;
    }
    if (denied) {
      if (denied->stops_turn) {
        // Nothing of this batch runs once a call ends the turn by policy.
        planning.policy_stop = true;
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
    run.parallel_safe = tool->parallel_safe(gated.arguments);
    run.call = std::move(gated);
    run.tool = std::move(tool);
    plans.push_back(std::move(run));
    planned_runs.insert(std::move(key));
  }
  return planning;
}

using CallJob = Job<std::optional<ExecutedCallResult>>;

// The running calls of a batch, waited for together. Dropping the set stops every call before
// joining any, so that no call starts its tool while the others are being joined.
class CallJobs final : public WakeSource {
 public:
  CallJobs() = default;
  CallJobs(const CallJobs&) = delete;
  CallJobs& operator=(const CallJobs&) = delete;
  ~CallJobs() override {
    for (const std::unique_ptr<CallJob>& job : jobs) job->cancel();
  }

  bool ready_or_arm(const CancellationToken& wake) override {
    return std::all_of(jobs.begin(), jobs.end(), [&](const std::unique_ptr<CallJob>& job) {
      return job->ready_or_arm(wake);
    });
  }

  std::vector<std::unique_ptr<CallJob>> jobs;
};

// Runs the calls planned to run, all at once under the batch's gate; fills their slots. False
// when the command channel closed meanwhile.
bool run_calls(Turn& turn, const std::vector<CallPlan>& plans,
               std::vector<std::optional<ExecutedCallResult>>& slots) {
  RunningAgent& agent = turn.agent;
  const std::size_t runs = static_cast<std::size_t>(std::count_if(
      plans.begin(), plans.end(), [](const CallPlan& p) { return p.kind == CallPlan::Kind::Run; }));
  if (runs == 0) return true;

  BatchGate gate(batch_parallel_limit(turn.settings().max_parallel_tools), runs);
  const CancellationToken policy;
  const std::vector<ConfirmedToolResult>* confirmed =
      turn.replay_confirmed ? &turn.confirmed_results : nullptr;
  // Declared after the gate: the calls are stopped and joined before the gate goes.
  CallJobs calls;
  std::size_t ticket = 0;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const CallPlan& plan = plans[i];
    if (plan.kind != CallPlan::Kind::Run) continue;
    CallInputs inputs{.index = i,
                      .ticket = ticket++,
                      .call = plan.call,
                      .tool = plan.tool,
                      .parallel_safe = plan.parallel_safe,
                      .gate = &gate,
                      .policy = policy,
                      .working_dir = agent.working_dir,
                      .confirmed = confirmed,
                      .requester = agent.requests.requester(),
                      .events = agent.events};
    calls.jobs.push_back(std::make_unique<CallJob>(
        "vintrel-tool", turn.cancel, [inputs = std::move(inputs)](const CancellationToken& cancel) {
          return execute_call(inputs, cancel);
        }));
  }
  // Each call watches the turn's cancellation itself, so the batch only waits for all of them.
  if (turn.waiter.wait(&calls, std::nullopt, WaitOrder::IgnoreCancel) == Wake::Dropped) {
    return false;
  }
  for (const std::unique_ptr<CallJob>& job : calls.jobs) {
    std::optional<std::optional<ExecutedCallResult>> taken = job->take();
    if (!taken || !*taken) continue;
    const std::size_t index = (*taken)->index;
    slots[index] = std::move(**taken);
  }
  return true;
}

// The middleware `after` chain over one result, in order; the first follow-up text wins. Runs on
// a job because a middleware may wait for the host. Outer none: the command channel closed.
std::optional<std::optional<std::string>> after_chain(Turn& turn, ToolResult& result,
                                                      const Tool* tool) {
  const std::vector<std::shared_ptr<ToolMiddleware>>& middleware = turn.settings().middleware;
  if (middleware.empty()) return std::optional<std::string>();
  Job<std::optional<std::string>> chain(
      "vintrel-after", CancellationToken(), [&middleware, &result, tool](const CancellationToken&) {
        std::optional<std::string> follow_up;
        for (const std::shared_ptr<ToolMiddleware>& each : middleware) {
          std::optional<std::string> text = each->after(result, tool);
          if (text && !follow_up) follow_up = std::move(text);
        }
        return follow_up;
      });
  if (turn.waiter.wait(&chain, std::nullopt, WaitOrder::IgnoreCancel) == Wake::Dropped) {
    return std::nullopt;
  }
  return *chain.take();
}

// The batch's own state beside its plans and results.
struct BatchState {
  std::optional<std::string> id;
  std::uint64_t distinct = 0;
  std::uint64_t completed = 0;
  std::uint64_t start_ms = 0;
};

void emit_completed(Turn& turn, const BatchState& batch) {
  if (!batch.id) return;
  const std::uint64_t now = turn.agent.now_millis();
  turn.emit(AgentEvent::ToolBatchCompleted{*batch.id, batch.completed, batch.distinct,
                                           now > batch.start_ms ? now - batch.start_ms : 0});
}

// Announces a batch of at least two distinct calls.
BatchState start_batch(Turn& turn, const std::vector<ToolCall>& calls) {
  BatchState batch;
  std::set<ToolCallDedupKey> keys;
  for (const ToolCall& call : calls) keys.insert(tool_call_dedup_key(call));
  batch.distinct = keys.size();
  if (batch.distinct < 2) return batch;

  batch.id = text::fill_text(kBatchId, {std::to_string(turn.turn_id), std::to_string(turn.round)});
  std::vector<ToolBatchCall> listed;
  listed.reserve(calls.size());
  for (const ToolCall& call : calls) {
    const std::shared_ptr<Tool> tool = turn.tools->get(call.name);
    listed.push_back(ToolBatchCall{call.id, call.name, call.arguments,
                                   tool != nullptr && tool->parallel_safe(call.arguments)});
  }
  turn.emit(AgentEvent::ToolBatchStarted{*batch.id, std::move(listed)});
  batch.start_ms = turn.agent.now_millis();
  return batch;
}

std::uint64_t replay_bytes(const std::vector<ConfirmedToolResult>& results) {
  std::uint64_t bytes = 0;
  for (const ConfirmedToolResult& each : results) {
    bytes += each.canonical_arguments.size() + each.result.output.size();
  }
  return bytes;
}

// The smallest index at or above `at` that does not fall inside a character.
std::size_t ceil_char_boundary(std::string_view text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

std::size_t env_max_parallel_tools() {
  const char* raw = std::getenv(kMaxParallelToolsVariable);
  if (raw == nullptr) return kDefaultMaxParallelTools;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
    return kDefaultMaxParallelTools;
  }
  return value;
}

std::size_t batch_parallel_limit(std::optional<std::size_t> max_parallel_tools) {
  const std::size_t limit = max_parallel_tools ? *max_parallel_tools : env_max_parallel_tools();
  return std::clamp<std::size_t>(limit, 1, kMaxParallelToolsCeiling);
}

void cap_tool_result(ToolResult& result, std::uint64_t cap) {
  const std::string& text = result.output;
  if (cap == 0 || text.size() <= cap) return;
  const std::size_t half = static_cast<std::size_t>(cap / 2);
  const std::size_t head_end = utf8::floor_char_boundary(text, half);
  const std::size_t tail_start = ceil_char_boundary(text, text.size() - half);
  std::string capped = text.substr(0, head_end);
  capped += '\n';
  capped += text::fill_text(kCapMarker,
                            {std::to_string(tail_start - head_end), std::to_string(text.size())});
  capped += '\n';
  capped.append(text, tail_start);
  result.output = std::move(capped);
}

bool fits_replay_cache(const std::vector<ConfirmedToolResult>& kept,
                       const std::vector<ConfirmedToolResult>& batch) {
  return kept.size() + batch.size() <= kReplayCacheMaxResults &&
         replay_bytes(kept) + replay_bytes(batch) <= kReplayCacheMaxBytes;
}

TurnStep run_tool_batch(Turn& turn, const std::vector<ToolCall>& calls, bool cut_by_output_limit) {
  BatchState batch = start_batch(turn, calls);
  if (turn.cancel.is_cancelled()) {
    emit_completed(turn, batch);
    return TurnStep::cancel();
  }

  Planning planning;
  {
    const RunningAgent& agent = turn.agent;
    const MountedToolsSnapshot& tools = *turn.tools;
    Job<Planning> job("vintrel-plan", CancellationToken(),
                      [&agent, &tools, &calls, cut_by_output_limit](const CancellationToken&) {
                        return plan_calls(agent, tools, calls, cut_by_output_limit);
                      });
    if (turn.waiter.wait(&job, std::nullopt, WaitOrder::IgnoreCancel) == Wake::Dropped) {
      return TurnStep::drop();
    }
    planning = std::move(*job.take());
  }
  const std::vector<CallPlan>& plans = planning.plans;

  std::vector<std::optional<ExecutedCallResult>> slots(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const CallPlan& plan = plans[i];
    if (plan.kind != CallPlan::Kind::Answer) continue;
    slots[i] = ExecutedCallResult{i, ToolResult{plan.call.id, plan.text, {}, plan.is_error}};
  }
  if (!run_calls(turn, plans, slots)) return TurnStep::drop();
  bool cancelled = turn.cancel.is_cancelled();

  // Fingerprints describe batches the guard can compare: one call, or calls that change nothing.
  bool fingerprinting =
      turn.tool_loop != nullptr && ((plans.size() == 1 && plans[0].kind == CallPlan::Kind::Run) ||
                                    std::all_of(plans.begin(), plans.end(), [](const CallPlan& p) {
                                      return p.kind == CallPlan::Kind::Run && p.parallel_safe;
                                    }));
  std::vector<ToolLoopCallFingerprint> fingerprints;
  std::vector<ConfirmedToolResult> confirmed;
  bool all_confirmable = true;
  bool policy_stop = planning.policy_stop;
  std::optional<PolicyNotice> notice = std::move(planning.notice);
  std::vector<ImageContent> images;

  for (std::size_t i = 0; i < plans.size(); ++i) {
    const CallPlan& plan = plans[i];
    if (!slots[i]) {
      all_confirmable = false;
      fingerprinting = false;
      continue;
    }
    ExecutedCallResult& executed = *slots[i];
    ToolResult& result = executed.result;
    const bool is_run = plan.kind == CallPlan::Kind::Run;

    if (executed.notice) {
      policy_stop = true;
      if (!notice) notice = std::move(executed.notice);
    }
    std::optional<std::string> follow_up;
    if (!executed.skip_after) {
      std::optional<std::optional<std::string>> chained =
          after_chain(turn, result, is_run ? plan.tool.get() : nullptr);
      if (!chained) return TurnStep::drop();
      follow_up = std::move(*chained);
    }
    cap_tool_result(result, turn.settings().tool_result_cap);

    // A reused result is in the confirmed list already and was fingerprinted when it ran.
    if (!executed.skip_after) {
      const bool clean = result.images.empty() && !follow_up && executed.working_dir.has_value();
      std::string canonical;
      if (is_run && clean) canonical = canonicalize_tool_args(plan.call.arguments);
      if (is_run && clean && !result.is_error && !policy_stop) {
        confirmed.push_back(
            ConfirmedToolResult{plan.tool, canonical, *executed.working_dir, result});
      } else {
        all_confirmable = false;
      }
      if (fingerprinting && is_run && clean) {
        fingerprints.push_back(ToolLoopCallFingerprint{plan.call.name, std::move(canonical),
                                                       *executed.working_dir, result.output,
                                                       result.is_error});
      } else {
        fingerprinting = false;
      }
    }

    if (result.is_error) turn.hooks().on_error(result.output);
    if (batch.id) ++batch.completed;
    for (ImageContent& image : result.images) images.push_back(std::move(image));
    result.images.clear();
    turn.emit(
        AgentEvent::ToolCallResult{ToolResult{result.call_id, result.output, {}, result.is_error}});
    turn.conversation.push(Message::tool_result(result.call_id, result.output, result.is_error));
    if (plan.kind == CallPlan::Kind::Answer && plan.stops_turn) policy_stop = true;
    if (follow_up) turn.conversation.push(Message::synthetic_user(std::move(*follow_up)));
  }
  cancelled = cancelled || turn.cancel.is_cancelled();

  if (all_confirmable && !confirmed.empty() && !policy_stop && !cancelled &&
      fits_replay_cache(turn.confirmed_results, confirmed)) {
    for (ConfirmedToolResult& each : confirmed) turn.confirmed_results.push_back(std::move(each));
    turn.last_batch_confirmed = true;
  } else {
    turn.last_batch_confirmed = false;
  }
  if (fingerprinting) {
    std::sort(fingerprints.begin(), fingerprints.end());
  } else {
    fingerprints.clear();
  }

  emit_completed(turn, batch);
  // The results already appended stay: they are what the calls did.
  if (cancelled) return TurnStep::cancel();
  if (policy_stop) {
    if (notice) turn.emit(AgentEvent::PolicyStop{notice->text, notice->value});
    return TurnStep::finish(StopReason::PolicyDenied);
  }
  if (!images.empty()) {
    turn.conversation.push(Message::synthetic_user_with_images(kImagesAttached, std::move(images)));
  }
  return after_tool_batch(turn, round_tool_signature(calls), std::move(fingerprints),
                          cut_by_output_limit);
}

}  // namespace vintrel::kernel
