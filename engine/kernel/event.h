// The traffic of a running agent: `AgentCommand` values come in, `AgentEvent` values go out, and
// every turn ends with a `StopReason`.
//
// All three live in memory only; the host builds its own JSON from them.
// The two JSON values among them (a request's payload, an answer) are held out of line in a
// `json::Box`: nearly every source includes this header, and none of them should need the JSON
// library for it.
//
//   commands.send(AgentCommand::SendMessage{"fix the build", {}});
//   while (auto event = events.receive()) {
//     if (auto* done = event->get_if<AgentEvent::TurnComplete>()) {
//       log::line("host", stop_reason_name(done->stop_reason));
//     }
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/kernel/conversation.h"
#include "engine/kernel/message.h"
#include "engine/kernel/stop_reason.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/variant_form.h"
#include "engine/toolkit/json_box.h"

namespace vintrel::kernel {

// "auto", "manual" or "overflow": the short name the host shows for a trigger.
[[nodiscard]] std::string_view compaction_trigger_name(const CompactionTrigger& trigger);

// A user message queued while a turn runs; the same fields are reported once the turn takes it.
struct SteerInput {
  std::string text;
  std::vector<ImageContent> images;

  friend bool operator==(const SteerInput&, const SteerInput&) = default;
};
using SteeredInput = SteerInput;

// What a session accepts.
struct AgentCommand : FormAccess<AgentCommand> {
  // A user message: starts a turn, or becomes steering input of the running one.
  struct SendMessage {
    std::string text;
    std::vector<ImageContent> images;
    friend bool operator==(const SendMessage&, const SendMessage&) = default;
  };
  // As SendMessage, with a preamble added before it when not blank; waits for a running turn.
  struct SendMessageWithPreamble {
    std::string text;
    std::vector<ImageContent> images;
    std::string preamble;
    friend bool operator==(const SendMessageWithPreamble&,
                           const SendMessageWithPreamble&) = default;
  };
  // Starts a turn from a synthetic user message.
  struct Continuation {
    std::string prompt;
    friend bool operator==(const Continuation&, const Continuation&) = default;
  };
  // As Continuation; the session does not read the label.
  struct ContinuationWithLabel {
    std::string label;
    std::string prompt;
    friend bool operator==(const ContinuationWithLabel&, const ContinuationWithLabel&) = default;
  };
  // The answer to a host request.
  struct Respond {
    std::uint64_t request_id = 0;
    json::Box answer;
    friend bool operator==(const Respond&, const Respond&) = default;
  };
  // Asks for a MessagesSync event with the current conversation.
  struct SyncMessages {
    friend bool operator==(const SyncMessages&, const SyncMessages&) = default;
  };
  struct Compact {
    std::optional<std::string> instructions;
    friend bool operator==(const Compact&, const Compact&) = default;
  };
  // Cancels the running turn and every pending host request. A turn cancelled with `keep_turn`
  // (a pause that will pick the work up again) stays in the conversation as it stands, its prompt
  // included even when nothing answered it yet.
  struct Cancel {
    bool keep_turn = false;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
  };
  // A command wrapped with a caller's tag, which the session drops.
  struct Tagged {
    std::string tag;
    std::unique_ptr<AgentCommand> command;
    friend bool operator==(const Tagged& a, const Tagged& b);
  };

  using Form =
      std::variant<SendMessage, SendMessageWithPreamble, Continuation, ContinuationWithLabel,
                   Respond, SyncMessages, Compact, Cancel, Shutdown, Tagged>;

  template <FormOf<Form> F>
  AgentCommand(F&& form) : form(std::forward<F>(form)) {}  // NOLINT: implicit

  // Wraps `command` with `tag`.
  static AgentCommand tagged(std::string tag, AgentCommand command);

  // The command with every Tagged wrapper removed.
  [[nodiscard]] AgentCommand untagged() &&;

  Form form;

  friend bool operator==(const AgentCommand&, const AgentCommand&) = default;
};

// What a session emits, in emission order.
struct AgentEvent : FormAccess<AgentEvent> {
  // The turn has started; once per turn.
  struct RoundStarted {
    friend bool operator==(const RoundStarted&, const RoundStarted&) = default;
  };
  // The provider accepted the request and its stream is open.
  struct StreamOpened {
    friend bool operator==(const StreamOpened&, const StreamOpened&) = default;
  };
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  // A fragment of a tool call still being streamed.
  struct ToolCallStreaming {
    std::string call_id;
    std::optional<std::string> name;
    std::optional<std::string> arguments_delta;
    std::uint32_t index = 0;
    friend bool operator==(const ToolCallStreaming&, const ToolCallStreaming&) = default;
  };
  struct ToolBatchStarted {
    std::string batch_id;
    std::vector<ToolBatchCall> calls;
    friend bool operator==(const ToolBatchStarted&, const ToolBatchStarted&) = default;
  };
  struct ToolBatchCompleted {
    std::string batch_id;
    std::uint64_t ok = 0;     // calls completed
    std::uint64_t total = 0;  // distinct calls
    std::uint64_t elapsed_ms = 0;
    friend bool operator==(const ToolBatchCompleted&, const ToolBatchCompleted&) = default;
  };
  // One tool call is about to execute.
  struct ToolCallStarted {
    ToolCall call;
    friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
  };
  // Live output of a running tool.
  struct ToolOutputChunk {
    std::string call_id;
    std::string chunk;
    friend bool operator==(const ToolOutputChunk&, const ToolOutputChunk&) = default;
  };
  struct ToolCallResult {
    ToolResult result;
    friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
  };
  // A tool's policy intervention ends the turn.
  struct PolicyStop {
    std::string notice;
    std::uint64_t value = 0;
    friend bool operator==(const PolicyStop&, const PolicyStop&) = default;
  };
  // A host request waiting for AgentCommand::Respond.
  struct Request {
    std::string kind;
    json::Box payload;
    std::uint64_t request_id = 0;
    friend bool operator==(const Request&, const Request&) = default;
  };
  // Token usage and timing of one model response.
  struct Usage {
    MessageMeta meta;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  struct MessagesSync {
    SessionSnapshot snapshot;
    friend bool operator==(const MessagesSync&, const MessagesSync&) = default;
  };
  struct TurnComplete {
    StopReason stop_reason = StopReason::Stopped;
    friend bool operator==(const TurnComplete&, const TurnComplete&) = default;
  };
  // A failure the user should see.
  struct Error {
    std::string message;
    std::optional<std::string> code;
    std::optional<std::uint16_t> http_status;
    bool in_turn = false;           // false for a prompt rejected before its turn began
    std::optional<bool> retryable;  // the provider's flag; absent for the engine's own errors
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct TurnCancelled {
    friend bool operator==(const TurnCancelled&, const TurnCancelled&) = default;
  };
  struct ReasoningDelta {
    std::string text;
    friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
  };
  // A notice that does not end anything.
  struct Warning {
    std::string message;
    friend bool operator==(const Warning&, const Warning&) = default;
  };
  // An interrupted stream is being resumed (`done` false), or a resumed round completed.
  struct StreamRecovery {
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = 0;
    bool done = false;
    friend bool operator==(const StreamRecovery&, const StreamRecovery&) = default;
  };
  struct RetryScheduled {
    std::string reason;
    std::uint64_t wait_secs = 0;
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = 0;
    friend bool operator==(const RetryScheduled&, const RetryScheduled&) = default;
  };
  // A reply cut by the output limit is continued automatically.
  struct OutputLimitContinued {
    std::uint32_t count = 0;
    std::uint32_t limit = 0;
    friend bool operator==(const OutputLimitContinued&, const OutputLimitContinued&) = default;
  };
  struct RoundRetrying {
    std::uint32_t attempt = 0;
    std::string reason;
    std::uint64_t wait_secs = 0;
    std::uint64_t budget_left_secs = 0;
    friend bool operator==(const RoundRetrying&, const RoundRetrying&) = default;
  };
  struct RateLimited {
    std::optional<std::uint64_t> secs_until_reset;
    std::string reset_at_display;
    std::string reset_label;
    std::optional<std::string> server_message;
    bool auto_resuming = false;
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
  };
  // Queued steering inputs were added to the conversation.
  struct Steered {
    std::uint64_t count = 0;
    std::vector<SteeredInput> inputs;
    friend bool operator==(const Steered&, const Steered&) = default;
  };
  // A compaction that summarises with a model begins.
  struct CompactionStarted {
    CompactionTrigger trigger;
    friend bool operator==(const CompactionStarted&, const CompactionStarted&) = default;
  };
  struct Compacted {
    std::optional<SessionSnapshot> snapshot;
    CompactionTrigger trigger;
    std::uint64_t epoch = 0;
    std::uint64_t removed = 0;
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    bool committed = false;
    friend bool operator==(const Compacted&, const Compacted&) = default;
  };
  // A compaction failed; the conversation is unchanged.
  struct CompactionFailed {
    std::string message;
    CompactionTrigger trigger;
    friend bool operator==(const CompactionFailed&, const CompactionFailed&) = default;
  };

  using Form =
      std::variant<RoundStarted, StreamOpened, TextDelta, ToolCallStreaming, ToolBatchStarted,
                   ToolBatchCompleted, ToolCallStarted, ToolOutputChunk, ToolCallResult, PolicyStop,
                   Request, Usage, MessagesSync, TurnComplete, Error, TurnCancelled, ReasoningDelta,
                   Warning, StreamRecovery, RetryScheduled, OutputLimitContinued, RoundRetrying,
                   RateLimited, Steered, CompactionStarted, Compacted, CompactionFailed>;

  template <FormOf<Form> F>
  AgentEvent(F&& form) : form(std::forward<F>(form)) {}  // NOLINT: implicit

  Form form;

  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

}  // namespace vintrel::kernel
