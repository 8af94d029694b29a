// One-shot runs: an agent driven by code instead of a user, for one prompt and one turn.
//
// `Agent::run_to_completion` spawns the agent, sends the prompt, collects what the turn produced
// into an `Outcome`, shuts the agent down once the turn completes and waits for its thread.
// Nobody is there to answer the agent's host requests, so each one is answered at once by the
// run's `AutoRespond` policy, whatever it asks:
//
//   - every request, of any kind, gets {"decision": "allow"} under `Allow` and
//     {"decision": "deny"} under `Deny`, the answer format of approvals;
//   - an approval a middleware asks for is thus granted (`Allow`) or refused (`Deny`) without
//     anyone looking at the call;
//   - a question to the user ("questions") gets the same object, which holds no answers: a tool
//     that asks gets nothing it can use and has to treat the question as unanswered;
//   - with `host_checkpoints` set, the round-cap and output-truncation checkpoints get an object
//     without "continue": the turn stops at its round cap, and a reply cut by the output limit is
//     not continued beyond the automatic continuations.
//
// A run can be given a time limit on the agent's clock: a turn still going when it passes is shut
// down (its running tool calls see their cancellation) and the run ends with `Timeout`, whatever
// the turn was waiting for.
//
// Which tools are safe to mount follows from that. Under `Deny`, any tool whose calls are either
// harmless or put to approval by the agent's middleware: what needs approval is refused, the rest
// runs. Under `Allow`, only tools whose every effect the caller accepts unseen: read-only tools,
// and tools that change things only inside a workspace the caller owns and reviews or throws away
// afterwards (the one file a sub-agent was given to edit, say). Never mount, under `Allow`, a shell
// or network tool that reaches beyond that workspace, or a tool whose effects cannot be undone
// (deleting, publishing, sending messages): its approval would be granted with no human ever
// seeing it. Tools that depend on the user's answers (questions, pickers) are of no use in either
// mode.
//
//   AgentBuilder builder;
//   builder.max_rounds = 30;
//   auto agent = std::move(builder).provider(provider).tools(read_only_tools).build();
//   Outcome outcome = std::move(*agent).run_to_completion("review this diff", AutoRespond::Deny,
//                                                         std::chrono::minutes(10));
//   if (outcome.stop_reason != StopReason::Stopped) report(outcome.error.value_or("stopped"));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/agent/builder.h"
#include "engine/kernel/event.h"
#include "engine/kernel/tool.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"

namespace vintrel::kernel {

// How a one-shot run answers its agent's host requests.
class AutoRespond {
 public:
  enum Policy : std::uint8_t { Allow, Deny };

  constexpr AutoRespond(Policy policy) : policy_(policy) {}  // NOLINT: implicit

  // {"decision": "allow"} or {"decision": "deny"}; the request itself is not read.
  [[nodiscard]] json::Json decide(std::string_view kind, const json::Json& payload) const;

  [[nodiscard]] constexpr Policy policy() const { return policy_; }

  friend bool operator==(const AutoRespond&, const AutoRespond&) = default;

 private:
  Policy policy_;
};

// What a one-shot run produced.
struct Outcome {
  // Every text delta, in order.
  std::string text;
  // Every tool result the turn reported, in order.
  std::vector<ToolResult> tool_results;
  // The last error's fields, or the run's own failure (see `finish_one_shot`).
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<std::uint16_t> http_status;
  std::optional<bool> retryable;
  // The last policy stop.
  std::optional<PolicyNotice> policy_notice;
  StopReason stop_reason = StopReason::Stopped;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The final outcome of a run: unchanged when the turn completed and the agent's thread ended
// normally; otherwise `InternalError`, with the failure in `error` (joined to an earlier error)
// and the code "internal_error".
[[nodiscard]] Outcome finish_one_shot(Outcome outcome, bool turn_completed, const AgentJoin& join);

// The final outcome of a run shut down at its time limit: `Timeout`, with "agent run exceeded its
// time limit of {} s" in `error` (joined to an earlier error) and the code "timeout".
[[nodiscard]] Outcome finish_timed_out_one_shot(Outcome outcome, Duration time_limit);

}  // namespace vintrel::kernel
